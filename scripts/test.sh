#!/usr/bin/env bash
# Installs what is needed and checks that every C and C++ file follows
# .clang-format (scripts/check-format.sh); then builds, with every compiler
# warning an error (R5_WERROR), and runs the whole test suite twice: once in
# a normal build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then cross-builds the 32-bit Windows tree and
# runs its tests under Wine (scripts/test-win32.sh). The normal build
# installs under /usr as the Debian package does: its tests install it into
# a staging directory and build the package (left in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== formatting"
scripts/check-format.sh

run_suite() {
  local dir=$1; shift
  echo "== build $dir"
  scripts/build.sh "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$(nproc)")
}

run_suite build -DCMAKE_INSTALL_PREFIX=/usr -DR5_WERROR=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-sanitize -DR5_SANITIZE=ON -DR5_WERROR=ON

unset ASAN_OPTIONS UBSAN_OPTIONS
scripts/test-win32.sh
