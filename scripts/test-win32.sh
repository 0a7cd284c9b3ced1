#!/usr/bin/env bash
# Builds the 32-bit Windows tree and runs its tests under Wine, timing each
# part: install (compiler and Wine), dependencies (cached in
# build-win32-deps/ after the first run), Wine prefix, cross build, tests.
# The wineserver it starts is stopped again on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."

part_start=$SECONDS
part() {
  echo "== win32: $1 took $((SECONDS - part_start)) s"
  part_start=$SECONDS
}

scripts/setup-win32.sh
part "install"
scripts/win32-deps.sh
part "dependencies"
trap 'scripts/wine-prefix.sh stop' EXIT
scripts/wine-prefix.sh start
part "Wine prefix"
scripts/build.sh build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
part "cross build"
(cd build-win32 && ctest --output-on-failure --timeout 600 -j"$(nproc)")
part "tests under Wine"
