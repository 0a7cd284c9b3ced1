#!/usr/bin/env bash
# The staged udev rule is read by udev without complaint and gives the user
# at the seat (uaccess) the token's hidraw and SCSI generic nodes, for
# vendor 7d3e and both product ids, from a file that sorts before
# 73-seat-late.rules (which acts on the tag).
#
# `udevadm verify` checks the rule where udev has it (systemd 253 and
# later). Debian 12's udev (252) has no verify: there the rule is put in
# place of the rules in /etc/udev/rules.d inside a private mount namespace,
# and `udevadm test` of a device that is always there parses every rule
# file and names each fault with its file and line. Nothing outside the
# namespace changes.
# Usage: udev_test.sh RULE_FILE
source "$(dirname "$0")/common.sh"
rule=$1
name=$(basename "$rule")
[ -f "$rule" ] || fail "no rule file $rule"

# What the rule must say, line by line.
[[ "$name" < "73-seat-late.rules" ]] || fail "$name sorts after 73-seat-late.rules: uaccess would not apply"
for subsystem in hidraw scsi_generic; do
  line=$(grep -E "^SUBSYSTEM==\"$subsystem\"" "$rule") || fail "no rule for $subsystem"
  check "$line" 'ATTRS\{idVendor\}=="7d3e"'
  check "$line" 'ATTRS\{idProduct\}=="9b6a\|4e9d"'
  check "$line" 'TAG\+="uaccess"'
  if grep -Eq 'MODE=|GROUP=|OWNER=' <<<"$line"; then fail "the $subsystem rule gives access beyond the seat's user"; fi
done

command -v udevadm >/dev/null || skip "udevadm is not installed"
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify --resolve-names=never "$rule" || fail "udevadm verify refuses $name"
  echo "udevadm verify accepts $name"
  exit 0
fi
echo "udevadm $(udevadm --version) has no verify: parsing with udevadm test in a private mount namespace"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rules"
cp "$rule" "$work/rules/"
device=/sys/class/mem/null
[ -e "$device" ] || skip "no $device to run udevadm test on"
# udevadm test writes the device's entry under /run/udev: a tmpfs over /run
# keeps that inside the namespace too.
parse() {
  unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mount --bind "$1" /etc/udev/rules.d && exec udevadm test "$2"' \
    sh "$1" "$device" 2>&1
}
out=$(parse "$work/rules") || true
grep -q "Reading rules file: /etc/udev/rules.d/$name" <<<"$out" ||
  skip "udevadm test could not run in a private mount namespace here: $(tail -n 3 <<<"$out")"
faults=$(grep -F "/etc/udev/rules.d/$name:" <<<"$out" || true)
[ -z "$faults" ] || fail "udev finds faults in $name: $faults"

# The same parse names a fault of a broken copy.
sed 's/TAG+="uaccess"/TAGG+="uaccess"/' "$rule" >"$work/rules/$name"
out=$(parse "$work/rules") || true
grep -qF "/etc/udev/rules.d/$name:" <<<"$out" || fail "udevadm test does not report a broken rule"
echo "udev reads $name without faults"
