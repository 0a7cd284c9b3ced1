#!/usr/bin/env bash
# The staged systemd user units pass systemd-analyze verify: their syntax,
# their programs (run from the staged tree) and their manual pages.
# Usage: units_test.sh STAGE_ROOT PREFIX UNIT_DIR
source "$(dirname "$0")/common.sh"
root=$1 prefix=$2 unitdir=$3
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

units="r5plugind.service r5iosvr.service"
for unit in $units; do
  staged=$root/$unitdir/$unit
  [ -f "$staged" ] || fail "no $unitdir/$unit"
  # Installed paths must be absolute paths under the prefix.
  check "$(grep '^ExecStart=' "$staged")" "^ExecStart=$prefix/bin/(R5Plugind32|r5iosvr)( |$)"
  # The copy that is verified names the staged programs and directories.
  sed "s|=$prefix/|=$root$prefix/|g" "$staged" >"$work/$unit"
done
# The web service makes its certificate with the installed script, outside
# the document root, and is told where it is.
web=$root/$unitdir/r5plugind.service
check "$(grep '^ExecStartPre=' "$web")" "^ExecStartPre=$prefix/libexec/quibex-r5/local-cert.sh %E/r5plugin\$"
grep -qx 'Environment=R5_CERT_FILE=%E/r5plugin/https_ssl.dat' "$web" ||
  fail "the web service is not given its certificate"
grep -q "^WorkingDirectory=$prefix/" "$root/$unitdir/r5plugind.service" ||
  fail "the web service does not start in the installed document root"
[ -d "$(sed -n 's/^WorkingDirectory=//p' "$work/r5plugind.service")" ] ||
  fail "the web service's working directory is not installed"

mkdir -m 700 "$work/runtime"
out=$(cd "$work" && XDG_RUNTIME_DIR=$work/runtime MANPATH=$root$prefix/share/man \
      systemd-analyze --user verify $units 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

# A mistake is caught: the same check refuses a unit with a bad key.
sed 's/^Restart=/Restartt=/' "$work/r5iosvr.service" >"$work/broken.service"
if out=$(cd "$work" && XDG_RUNTIME_DIR=$work/runtime MANPATH=$root$prefix/share/man \
         systemd-analyze --user verify broken.service 2>&1) && [ -z "$out" ]; then
  fail "systemd-analyze verify accepts a unit with an unknown key"
fi
echo "units ok"
