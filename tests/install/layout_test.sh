#!/usr/bin/env bash
# The staged install holds exactly the expected files (the document root
# mirrors the tree's www/), the library's links and modes are right, and
# r5tool finds the library through the loader path.
# Usage: layout_test.sh STAGE_ROOT EXPECTED_LIST SOURCE_DIR WWW_DIR
source "$(dirname "$0")/common.sh"
root=$1 expected_list=$2 src=$3 wwwdir=$4

[ -d "$root" ] || fail "no staged tree at $root"
actual=$(cd "$root" && find . \( -type f -o -type l \) ! -path "./$wwwdir/*" | sed 's|^\./||' | sort)
expected=$(sort "$expected_list")
if [ "$actual" != "$expected" ]; then
  echo "installed but not expected:"; comm -23 <(echo "$actual") <(echo "$expected")
  echo "expected but not installed:"; comm -13 <(echo "$actual") <(echo "$expected")
  fail "the installed files differ from the expected list"
fi

# The document root: a directory even without pages, and the tree's www/
# file for file when there is one.
[ -d "$root/$wwwdir" ] || fail "no document root $wwwdir"
if [ -d "$src/www" ]; then
  diff -r "$src/www" "$root/$wwwdir" || fail "the document root differs from www/"
else
  [ -z "$(ls -A "$root/$wwwdir")" ] || fail "the document root holds files the tree has not"
fi

lib=$(dirname "$(grep '/libQuibex_R5.so.1.0.0$' "$expected_list")")
[ "$(readlink "$root/$lib/libQuibex_R5.so.1")" = libQuibex_R5.so.1.0.0 ] || fail "libQuibex_R5.so.1 is not a link to the library"
[ "$(readlink "$root/$lib/libQuibex_R5.so")" = libQuibex_R5.so.1 ] || fail "libQuibex_R5.so is not a link to the soname"

for prog in R5Plugind32 r5iosvr r5vtoken r5tool; do
  bin=$(grep "/$prog\$" "$expected_list")
  [ -x "$root/$bin" ] || fail "$bin is not executable"
done
for f in $(grep '/libexec/' "$expected_list"); do
  [ "$(stat -c %a "$root/$f")" = 755 ] || fail "$f is not a program of mode 755"
done
for f in $(grep -v -e '/bin/' -e '/libexec/' "$expected_list"); do
  [ -L "$root/$f" ] && continue
  [ ! -x "$root/$f" ] || fail "$f is executable"
  mode=$(stat -c %a "$root/$f")
  [ "$mode" = 644 ] || fail "$f has mode $mode, not 644"
done

# r5tool runs from the staged tree with the staged library.
r5tool=$root/$(grep '/r5tool$' "$expected_list")
out=$(LD_LIBRARY_PATH="$root/$lib" "$r5tool" --version)
check "$out" '^r5tool [0-9]+\.[0-9]+\.[0-9]+ \(libQuibex_R5 1\.0\.0\.0\)$'
# (ldd's whole output first: grep -q leaving early would make a pipe fail.)
loaded=$(LD_LIBRARY_PATH="$root/$lib" ldd "$r5tool")
grep -q "libQuibex_R5.so.1 => $root/$lib/" <<<"$loaded" || fail "r5tool does not load the staged library"
echo "layout ok: $(wc -l <<<"$actual") files"
