#!/usr/bin/env bash
# The staged manual pages render without warnings; man finds each one and
# finds libQuibex_R5(3) under the name of every export; that page documents
# every export and every status of the public header; r5tool(1) documents
# every r5tool command and exit code.
# Usage: man_test.sh STAGE_MANDIR EXPORTS_LIST HEADER R5TOOL
source "$(dirname "$0")/common.sh"
mandir=$1 exports=$2 header=$3 r5tool=$4

pages="man1/r5tool.1 man1/r5vtoken.1 man3/libQuibex_R5.3 man8/R5Plugind32.8 man8/r5iosvr.8"
for page in $pages; do
  [ -f "$mandir/$page.gz" ] || fail "no $page.gz"
  warnings=$(zcat "$mandir/$page.gz" | LC_ALL=C.UTF-8 groff -man -t -ww -z -Tutf8 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

export MANPATH=$mandir MANWIDTH=80
for name in r5tool.1 r5vtoken.1 libQuibex_R5.3 R5Plugind32.8 r5iosvr.8; do
  found=$(man -w "${name##*.}" "${name%.*}")
  [ "$found" = "$mandir/man${name##*.}/$name.gz" ] || fail "man finds ${name%.*} at '$found'"
done

lib_page=$(man 3 libQuibex_R5 2>/dev/null)
for f in $(cat "$exports"); do
  # "man 3 QuibexOpen" shows libQuibex_R5(3).
  [ "$(man 3 "$f" 2>/dev/null)" = "$lib_page" ] || fail "man 3 $f does not show libQuibex_R5(3)"
  # The function has an entry of its own, with its arguments.
  grep -Eq "^       $f\([a-z]" <<<"$lib_page" || grep -Eq "^       $f\(\)" <<<"$lib_page" ||
    fail "libQuibex_R5(3) has no entry for $f"
done
for name in $(grep -Eo '^#define QUIBEX_[A-Z0-9_]+' "$header" | awk '{print $2}' | grep -Ev '^QUIBEX_(API_H|EXPORT)$'); do
  grep -q "$name" <<<"$lib_page" || fail "libQuibex_R5(3) does not mention $name"
done

tool_page=$(man 1 r5tool 2>/dev/null)
# Command words: the first, and a second one in lower case (a subcommand;
# arguments are upper case or hold "|", summaries start upper case).
r5tool_commands=$("$r5tool" --help | sed -n '/^Commands:/,/^$/p' |
  awk '/^  [a-z]/ { if ($2 ~ /^[a-z][a-z-]*$/) print $1 " " $2; else print $1 }')
[ -n "$r5tool_commands" ] || fail "r5tool --help lists no commands"
while read -r cmd; do
  grep -Eq "^       $cmd( |$)" <<<"$tool_page" || fail "r5tool(1) does not describe '$cmd'"
done <<<"$r5tool_commands"
for code in 0 1 2 3 4 5 6 7 8; do
  grep -Eq "^       $code  " <<<"$tool_page" || fail "r5tool(1) does not list exit code $code"
done
echo "manual pages ok"
