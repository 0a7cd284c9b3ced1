#!/usr/bin/env bash
# Every program answers --help (usage on standard output, exit 0) and
# --version (its name and the build's version, exit 0). For the web
# service, only a single --help, -h or --version is that: any other command
# line is still the port text.
# Usage: program_help_test.sh VERSION R5Plugind32 r5iosvr r5vtoken r5tool
source "$(dirname "$0")/common.sh"
version=$1
shift
for prog in "$@"; do
  name=$(basename "$prog")
  out=$("$prog" --help) || fail "$name --help exits $?"
  check "$out" "^usage: $name "
  out=$("$prog" --version) || fail "$name --version exits $?"
  check "$out" "^$name $version( |$)"
done

plugind=$1
out=$("$plugind" -h) || fail "R5Plugind32 -h exits $?"
check "$out" "^usage: R5Plugind32 \[PORT-TEXT\]"
# Two arguments are a command line of port text, refused as before.
set +e
out=$("$plugind" --help 8080 2>&1)
code=$?
set -e
[ $code -eq 1 ] || fail "R5Plugind32 --help 8080 exits $code, not 1"
check "$out" "expected at most one argument, the port text"
echo "--help and --version ok"
