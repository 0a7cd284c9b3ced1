#!/usr/bin/env bash
# Runs the product on this machine: installs what is needed, builds the two
# programs it runs (nothing else), makes a self-signed TLS certificate beside
# R5Plugind32 when there is none, starts a virtual token in the background
# and serves pages in the foreground on the default ports (HTTP 51111, HTTPS
# 51121). The token stops when the service exits (Ctrl-C).
#
# Environment: R5_STATE_DIR (default ~/.r5vtoken) keeps the token's state;
# R5_VDEV_DIR (default /tmp/r5-vdev) is the virtual device bus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build -- R5Plugind32 r5vtoken

plugind=build/plugin/R5Plugind32
vtoken=build/vtoken/r5vtoken
[ -x "$plugind" ] || { echo "run.sh: $plugind was not built" >&2; exit 1; }
[ -x "$vtoken" ] || { echo "run.sh: $vtoken was not built" >&2; exit 1; }

cert="$(dirname "$plugind")/https_ssl.dat"
if [ ! -s "$cert" ]; then
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  cat "$tmp/cert.pem" "$tmp/key.pem" > "$cert"
  chmod 600 "$cert"
  rm -rf "$tmp"
  echo "run.sh: made a self-signed certificate in $cert"
fi

state_dir=${R5_STATE_DIR:-$HOME/.r5vtoken}
mkdir -p "$state_dir"
bus=${R5_VDEV_DIR:-/tmp/r5-vdev}
mkdir -p "$bus"
export R5_VDEV_DIR="$bus"

"$vtoken" --interfaces hid-feature --state "$state_dir/token.state" --bus "$bus" &
token_pid=$!
stop_token() {
  kill -TERM "$token_pid" 2>/dev/null || true
  wait "$token_pid" 2>/dev/null || true
}
trap stop_token EXIT

status=0
"$plugind" || status=$?
exit "$status"
