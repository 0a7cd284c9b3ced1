#!/bin/sh
# Makes a self-signed certificate and key in one PEM file (mode 600):
# make_cert.sh OUT
set -eu
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
cat "$tmp/cert.pem" "$tmp/key.pem" > "$out.tmp"
mv "$out.tmp" "$out"
