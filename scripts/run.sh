#!/usr/bin/env bash
# Runs the product on this machine: installs what is needed, builds the two
# programs it runs (nothing else), makes the service's TLS certificate
# (signed by a local CA of its own, see scripts/local-cert.sh) when there is
# none, starts a virtual token in the background and serves the web root
# www/ in the foreground on the default ports (HTTP 51111, HTTPS 51121). The
# token stops when the service exits (Ctrl-C).
#
# Environment: R5_STATE_DIR (default ~/.r5vtoken) keeps the token's state;
# R5_VDEV_DIR (default $R5_STATE_DIR/bus) is the virtual device bus, a
# directory only this user may write (the token makes it with mode 700 and
# refuses one that others may write); R5_CERT_DIR (default
# ${XDG_CONFIG_HOME:-~/.config}/r5plugin) keeps the CA and the certificate;
# R5_ALLOWED_ORIGINS, when set, is the service's origin allow-list
# (plugin/PROTOCOL.md).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --product
scripts/build.sh build -- R5Plugind32 r5vtoken

plugind=build/plugin/R5Plugind32
vtoken=build/vtoken/r5vtoken
[ -x "$plugind" ] || { echo "run.sh: $plugind was not built" >&2; exit 1; }
[ -x "$vtoken" ] || { echo "run.sh: $vtoken was not built" >&2; exit 1; }

cert_dir=${R5_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/r5plugin}
if [ -z "${R5_CERT_FILE:-}" ]; then
  R5_CERT_FILE=$(scripts/local-cert.sh "$cert_dir")
  echo "run.sh: certificate $R5_CERT_FILE; to trust its CA: scripts/trust-local-ca.sh --ca $cert_dir/ca.pem"
fi
export R5_CERT_FILE
export R5_WWW_DIR="${R5_WWW_DIR:-$PWD/www}"

state_dir=${R5_STATE_DIR:-$HOME/.r5vtoken}
mkdir -p "$state_dir"
bus=${R5_VDEV_DIR:-$state_dir/bus}
export R5_VDEV_DIR="$bus"

"$vtoken" --interfaces hid-feature --state "$state_dir/token.state" --bus "$bus" &
token_pid=$!
stop_token() {
  kill -TERM "$token_pid" 2>/dev/null || true
  wait "$token_pid" 2>/dev/null || true
}
trap stop_token EXIT

echo "run.sh: the token console is at http://127.0.0.1:51111/ (and https://localhost:51121/ once the CA is trusted)"
status=0
"$plugind" || status=$?
exit "$status"
