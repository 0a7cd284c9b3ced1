#!/usr/bin/env bash
# Runs one Windows program under Wine in the tests' prefix:
# scripts/wine-run.sh PROGRAM.exe [ARGS...]. CTest uses it as the emulator
# of the cross build.
. "$(dirname "$0")/wine-env.sh"
exec wine "$@"
