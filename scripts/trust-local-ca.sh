#!/usr/bin/env bash
# Lets browsers and tools trust the web service's local CA (made by
# scripts/local-cert.sh), so that https://127.0.0.1:51121 and
# https://localhost:51121 open without a warning:
#   scripts/trust-local-ca.sh [--ca FILE] [--nssdb DIR]... [--no-system]
#
# - adds the CA to the user's NSS database (~/.pki/nssdb: Chromium and
#   Chrome), made when missing, and to every Firefox profile found, with
#   certutil (Debian package libnss3-tools);
# - as root, also to the system's store (/usr/local/share/ca-certificates,
#   update-ca-certificates: curl, OpenSSL, wget), unless --no-system.
# --nssdb DIR names the NSS databases to use instead of the user's own.
# Running it again changes nothing. Browsers read the database at start.
set -euo pipefail
ca=${XDG_CONFIG_HOME:-$HOME/.config}/r5plugin/ca.pem
nick="R5Plugind32 local CA"
dbs=()
system=1
while [ $# -gt 0 ]; do
  case $1 in
    --ca) ca=$2; shift 2 ;;
    --nssdb) dbs+=("$2"); shift 2 ;;
    --no-system) system=0; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "trust-local-ca.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -s "$ca" ] || { echo "trust-local-ca.sh: no CA certificate at $ca (run scripts/local-cert.sh)" >&2; exit 1; }
openssl x509 -in "$ca" -noout >/dev/null 2>&1 || { echo "trust-local-ca.sh: $ca is not a certificate" >&2; exit 1; }
command -v certutil >/dev/null || { echo "trust-local-ca.sh: certutil is missing (apt-get install libnss3-tools)" >&2; exit 1; }

if [ ${#dbs[@]} -eq 0 ]; then
  dbs+=("$HOME/.pki/nssdb")
  for profile in "$HOME"/.mozilla/firefox/*/; do
    [ -f "$profile/cert9.db" ] && dbs+=("${profile%/}")
  done
fi

for db in "${dbs[@]}"; do
  if [ ! -f "$db/cert9.db" ]; then
    mkdir -p "$db"
    certutil -N -d "sql:$db" --empty-password
  fi
  certutil -D -d "sql:$db" -n "$nick" >/dev/null 2>&1 || true  # a CA made again replaces the old
  certutil -A -d "sql:$db" -n "$nick" -t "C,," -i "$ca"
  echo "trusted in $db"
done

if [ "$system" -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
  if command -v update-ca-certificates >/dev/null; then
    install -m 644 "$ca" /usr/local/share/ca-certificates/r5plugind32-local-ca.crt
    update-ca-certificates >/dev/null
    echo "trusted in the system store"
  else
    echo "trust-local-ca.sh: update-ca-certificates is missing; the system store is unchanged" >&2
  fi
fi
