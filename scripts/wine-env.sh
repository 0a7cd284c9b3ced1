# Sourced by the Wine scripts: the prefix and settings every Windows test
# program runs with. R5_WINEPREFIX overrides the prefix's place.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${R5_WINEPREFIX:-$root/build-win32-deps/wine}
export WINEARCH=win32
# No debug channels; no Mono or Gecko (they would be downloaded on first
# start, and nothing here uses them).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Console programs only: no X display is needed or wanted.
unset DISPLAY WAYLAND_DISPLAY
