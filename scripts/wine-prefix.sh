#!/usr/bin/env bash
# Makes the 32-bit Wine prefix the Windows tests run in (first time only),
# sets its graphics driver to Wine's null driver, and starts its wineserver
# in persistent mode, so that each test program starts in milliseconds
# instead of seconds:
#
#   scripts/wine-prefix.sh start     # before building and running the tests
#   scripts/wine-prefix.sh stop      # afterwards: ends the wineserver
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"

case ${1:-start} in
start)
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  # Status 2: a server already runs for this prefix; it is kept.
  status=0
  wineserver -p || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || exit "$status"
  # Windows without an X display: Wine's null graphics driver lets programs
  # make (hidden) windows and run message loops. This first program start
  # also loads the prefix's services; later ones are quick.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  ;;
stop)
  wineserver -k 2>/dev/null || true
  ;;
*)
  echo "usage: $0 start|stop" >&2
  exit 2
  ;;
esac
