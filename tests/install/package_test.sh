#!/usr/bin/env bash
# The Debian package: made by CPack from the build tree, it holds exactly
# the expected files under the prefix, declares a dependency on the package
# of every shared library its programs and library load, and provides the
# library's soname. Installed with dpkg into a throwaway copy of this
# system (an overlay over / in a private mount namespace), its programs,
# manual pages, pkg-config file and header work; purged, it leaves nothing
# behind but dpkg's own records and caches. The package checked is left in
# BUILD_DIR for whoever wants to install it.
# Usage: package_test.sh BUILD_DIR EXPECTED_LIST PREFIX EXAMPLES_DIR
source "$(dirname "$0")/common.sh"
build=$1 expected_list=$2 prefix=$3 examples=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$(ls "$work"/out/quibex-r5_*_"$arch".deb 2>/dev/null) || fail "no package made"
[ "$(basename "$deb")" = "quibex-r5_1.0.0-1_$arch.deb" ] || fail "unexpected package name $(basename "$deb")"

# ---- contents ----------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
files=$(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sed 's|^\./||' | sort)
expected=$(grep -v "^${prefix#/}/share/quibex-r5/www/" "$expected_list" | sort)
actual=$(grep -v "^${prefix#/}/share/quibex-r5/www/" <<<"$files")
if [ "$actual" != "$expected" ]; then
  echo "packed but not expected:"; comm -23 <(echo "$actual") <(echo "$expected")
  echo "expected but not packed:"; comm -13 <(echo "$actual") <(echo "$expected")
  fail "the package's files differ from the expected list"
fi
owners=$(awk '{print $2}' "$work/contents" | sort -u)
[ "$owners" = root/root ] || fail "files not owned by root in the package: $owners"

# ---- control -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quibex-r5 ] || fail "Package is $(field Package)"
[ "$(field Version)" = 1.0.0-1 ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
mkdir "$work/ctl"
dpkg-deb -e "$deb" "$work/ctl"
grep -qx "libQuibex_R5 1 quibex-r5 (>= 1.0.0-1)" "$work/ctl/shlibs" || fail "shlibs: $(cat "$work/ctl/shlibs")"

# Every library an ELF file of the package needs comes from a package named
# in Depends (or from this package).
dpkg-deb -x "$deb" "$work/data"
needed=$(find "$work/data" -type f -exec sh -c 'readelf -d "$1" 2>/dev/null' sh {} \; |
         sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
[ -n "$needed" ] || fail "no shared library needs found"
# The package names of Depends, one a line (alternatives included).
depend_names=$(sed -e 's/([^)]*)//g' -e 's/[,|]/\n/g' <<<"$depends" | tr -d ' ' | grep -v '^$')
cache=$(ldconfig -p)
for lib in $needed; do
  [ "$lib" = libQuibex_R5.so.1 ] && continue
  path=$(awk -v l="$lib" '$1 == l {print $NF}' <<<"$cache" | sed -n 1p)
  [ -n "$path" ] || fail "$lib is not on this system"
  # The package that owns the file (under its real or its linked name).
  owner=""
  for candidate in "$(readlink -f "$path")" "$path"; do
    search=$(dpkg -S "$candidate" 2>/dev/null || true)
    owner=$(sed -n '1s/:.*//p' <<<"$search")
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $path"
  grep -Fqx "$owner" <<<"$depend_names" || fail "$lib comes from $owner, which Depends does not name: $depends"
done
echo "Depends: $depends"
cp "$deb" "$build/"

# ---- install and purge on a throwaway copy of this system ---------------
if ! unshare --mount true 2>/dev/null; then
  skip "contents and dependencies checked; no private mount namespace here to install the package in"
fi
cp "$deb" "$work/quibex-r5.deb"
cat >"$work/in-root.sh" <<'SCRIPT'
set -eu
pkg=/tmp/r5-package-test/quibex-r5.deb
dpkg -i "$pkg" >/dev/null
dpkg -s quibex-r5 | grep -qx 'Status: install ok installed'
r5tool --version | grep -q '^r5tool '
for p in R5Plugind32 r5iosvr r5vtoken; do "$p" --version | grep -q "^$p "; done
# Where dpkg is told to leave manual pages out (slim images), there are none.
if [ -e /usr/share/man/man1/r5tool.1.gz ]; then man -w r5tool >/dev/null && man -w 3 QuibexOpen >/dev/null; fi
[ "$(pkg-config --modversion quibex-r5)" = 1.0.0 ]
cc -std=c99 -Wall -Werror /tmp/r5-package-test/list_open.c $(pkg-config --cflags --libs quibex-r5) -o /tmp/r5-package-test/list_open
/tmp/r5-package-test/list_open >/dev/null 2>&1 || [ $? -eq 1 ]
dpkg --purge quibex-r5 >/dev/null
if dpkg -s quibex-r5 >/dev/null 2>&1; then echo "still known to dpkg after purge"; exit 1; fi
rm -rf /tmp/r5-package-test
SCRIPT
mkdir "$work/share"
cp "$work/quibex-r5.deb" "$work/in-root.sh" "$examples/list_open.c" "$work/share/"
out=$(unshare --mount --propagation private sh -c '
  set -e
  w=$1
  mkdir "$w/ovl"
  mount -t tmpfs tmpfs "$w/ovl"
  mkdir "$w/ovl/upper" "$w/ovl/work" "$w/ovl/merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$w/ovl/upper,workdir=$w/ovl/work" "$w/ovl/merged"
  mount --bind /proc "$w/ovl/merged/proc"
  mount --bind /dev "$w/ovl/merged/dev"
  mkdir -p "$w/ovl/merged/tmp/r5-package-test"
  cp "$w/share/"* "$w/ovl/merged/tmp/r5-package-test/"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "$w/ovl/merged" sh /tmp/r5-package-test/in-root.sh
  umount "$w/ovl/merged/dev" "$w/ovl/merged/proc"
  cd "$w/ovl/upper"
  # What the install and the purge left: files, and directories that were
  # not there before (a directory that was there is only copied up).
  find . -mindepth 1 ! -type d -printf "file %P\n"
  find . -mindepth 1 -type d -printf "%P\n" | while read -r d; do [ -d "/$d" ] || echo "dir $d"; done
' sh "$work" 2>&1) || { echo "$out"; fail "installing, using or purging the package failed"; }
left=$(grep -Ev '^file (var/lib/dpkg/|var/log/dpkg\.log$|var/log/apt/|var/cache/(man|ldconfig|debconf)/|etc/ld\.so\.cache$|tmp/)' <<<"$out" || true)
[ -z "$left" ] || fail "the purged package left behind: $left"
echo "installed, used and purged on a copy of this system; nothing left behind"
