#!/usr/bin/env bash
# The examples build against the staged install, once through pkg-config
# (examples/Makefile) and once through find_package (examples/
# CMakeLists.txt), and each build runs against a virtual token: the storage
# example's text is then read back with r5tool, and the PIN set by the
# reset example opens the token.
# Usage: examples_test.sh STAGE_ROOT PREFIX LIBDIR EXAMPLES_DIR
source "$(dirname "$0")/common.sh"
root=$1 prefix=$2 libdir=$3 examples=$4
work=$(mktemp -d)
trap 'stop_token; rm -rf "$work"' EXIT

staged_libdir=$root$prefix/$libdir
staged_bin=$root$prefix/bin
export LD_LIBRARY_PATH=$staged_libdir

# pkg-config reads the staged .pc and puts the stage root before its paths.
export PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_LIBDIR=$staged_libdir/pkgconfig
[ "$(pkg-config --modversion quibex-r5)" = 1.0.0 ] || fail "pkg-config does not find quibex-r5 1.0.0"
check "$(pkg-config --cflags quibex-r5)" "^-I$root$prefix/include"
check "$(pkg-config --libs quibex-r5)" "-lQuibex_R5"

# The examples are held to the tree's own warnings (cmake/r5_warnings.cmake).
strict_cflags="-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror"

mkdir "$work/make"
cp "$examples"/*.c "$examples/Makefile" "$work/make/"
make -s -C "$work/make" CFLAGS="-O2 $strict_cflags" >"$work/make.log" 2>&1 ||
  { cat "$work/make.log"; fail "the pkg-config build failed"; }

cmake -S "$examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root$prefix" \
  -DCMAKE_C_FLAGS="$strict_cflags" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(Quibex_R5) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the CMake build failed"; }

r5tool=$staged_bin/r5tool
key=000102030405060708090a0b0c0d0e0f1011121314151617
for build in make cmake; do
  dir=$work/$build
  tok=$work/token-$build
  start_token "$tok" "$staged_bin/r5vtoken" --serial "EX${build^^}01"

  out=$(R5_PIN=12345678 "$dir/list_open")
  check "$out" "^token 1: EX${build^^}01$"
  check "$out" "opened EX${build^^}01: HID token, firmware 1\.05, 6 user PIN tries left"
  if R5_PIN=99999999 "$dir/list_open" >"$work/out" 2>&1; then fail "list_open opened with a wrong PIN"; fi
  check "$(cat "$work/out")" "QuibexOpen: PIN incorrect; tries remain \(0x0A000024\)"

  text="written by the $build build"
  out=$(R5_PIN=12345678 "$dir/storage" "$text")
  check "$out" "user storage: 8192 bytes, wrote and read back ${#text}: same"
  check "$out" "secure storage: 4096 bytes, wrote and read back ${#text}: same"
  [ "$("$r5tool" read user --length ${#text} --format raw)" = "$text" ] || fail "r5tool does not read the example's text"
  [ "$(R5TOOL_PIN=12345678 "$r5tool" read secure --length ${#text} --format raw)" = "$text" ] ||
    fail "r5tool does not read the example's secure text"

  out=$(R5_MAIN_KEY=$key R5_ADMIN_PIN=87654321 R5_NEW_PIN=24681357 "$dir/reset")
  check "$out" "request: 152 bytes"
  check "$out" "request from token EX${build^^}01 \(\"forgot my PIN\"\), made [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
  check "$out" "response: 168 bytes"
  R5TOOL_PIN=24681357 "$r5tool" verify >/dev/null || fail "the PIN set by the reset example does not open the token"
  if R5_MAIN_KEY=${key/00/ff} R5_ADMIN_PIN=87654321 R5_NEW_PIN=11112222 "$dir/reset" >"$work/out" 2>&1; then
    fail "the reset example succeeded with a wrong main key"
  fi
  check "$(cat "$work/out")" "QuibexGetRequestInfo failed: 0x0A000006"
  stop_token
done
echo "examples built with pkg-config and with CMake, and ran against r5vtoken"
