#!/usr/bin/env bash
# Makes the web service's TLS certificate, signed by a local CA of its own:
#   scripts/local-cert.sh [DIR]     (default: ${XDG_CONFIG_HOME:-~/.config}/r5plugin)
#
# DIR (mode 700) gets, when they are missing:
#   ca.pem, ca.key     the local CA (EC P-256, ten years); ca.key mode 600
#   https_ssl.dat      the service's certificate for IP 127.0.0.1 and DNS
#                      localhost, signed by that CA, followed by its key
#                      (mode 600): the file R5Plugind32 takes in
#                      R5_CERT_FILE
# The certificate is made again when it is not the CA's or has less than 30
# days to run. Nothing here is inside the document root; browsers trust it
# once the CA is trusted (scripts/trust-local-ca.sh). Prints the path of
# https_ssl.dat.
set -euo pipefail
dir=${1:-${XDG_CONFIG_HOME:-$HOME/.config}/r5plugin}
umask 077
mkdir -p "$dir"
chmod 700 "$dir"
ca_cert=$dir/ca.pem
ca_key=$dir/ca.key
served=$dir/https_ssl.dat

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ ! -s "$ca_cert" ] || [ ! -s "$ca_key" ]; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
    -subj "/CN=R5Plugind32 local CA $(id -un)@$(hostname)" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
  mv "$tmp/ca.key" "$ca_key"
  mv "$tmp/ca.pem" "$ca_cert"
  chmod 600 "$ca_key"
  chmod 644 "$ca_cert"
  rm -f "$served"  # a new CA needs a new certificate
fi

current() {
  [ -s "$served" ] &&
    openssl verify -CAfile "$ca_cert" "$served" >/dev/null 2>&1 &&
    openssl x509 -in "$served" -noout -checkend $((30 * 24 * 3600)) >/dev/null 2>&1
}

if ! current; then
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -subj "/CN=localhost" -keyout "$tmp/leaf.key" -out "$tmp/leaf.csr" 2>/dev/null
  cat > "$tmp/leaf.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
  openssl x509 -req -in "$tmp/leaf.csr" -CA "$ca_cert" -CAkey "$ca_key" -CAcreateserial \
    -CAserial "$tmp/ca.srl" -days 825 -sha256 -extfile "$tmp/leaf.ext" -out "$tmp/leaf.pem" 2>/dev/null
  cat "$tmp/leaf.pem" "$tmp/leaf.key" > "$tmp/https_ssl.dat"
  chmod 600 "$tmp/https_ssl.dat"
  mv "$tmp/https_ssl.dat" "$served"
fi
echo "$served"
