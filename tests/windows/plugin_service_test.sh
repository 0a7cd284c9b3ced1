#!/usr/bin/env bash
# R5Plugind32.exe under Wine, driven from Linux with curl: started with the
# in-process token (R5_TEST_INPROC_TOKEN=1) on a free port pair, it answers
# JSON calls over HTTP and HTTPS (version, listing, opening with a PIN,
# user storage written over one and read back over the other), a second copy
# on the same port text exits at once with code 0 while the first serves
# on (and writes the browser zone settings, which only that switch asks
# for), and WM_CLOSE on its hidden window (posted by r5win_close_window.exe)
# ends it with code 0 and frees its ports.
# Usage: plugin_service_test.sh TREE PLUGIN_EXE CLOSE_WINDOW_EXE
set -euo pipefail
tree=$1 plugin=$2 closer=$3
run=$tree/scripts/wine-run.sh

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
plugin_pid=""
cleanup() {
  if [ -n "$plugin_pid" ] && kill -0 "$plugin_pid" 2>/dev/null; then
    "$run" "$closer" R5Plugind32 >/dev/null 2>&1 || kill "$plugin_pid" 2>/dev/null || true
    wait "$plugin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port text whose port and port + 10 are both free.
port=""
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 20000))
  if ! listening "$p" && ! listening $((p + 10)); then
    port=$p
    break
  fi
done
[ -n "$port" ] || fail "no free port pair found"
tls_port=$((port + 10))

sh "$tree/tests/plugin/make_cert.sh" "$work/cert.pem"
cert_dos=$(. "$tree/scripts/wine-env.sh" && winepath -w "$work/cert.pem" 2>/dev/null)
[ -n "$cert_dos" ] || fail "winepath gave no DOS path for the certificate"

zones='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Zones'
reg() { (. "$tree/scripts/wine-env.sh" && wine reg "$@" 2>/dev/null | tr -d '\r'); }
# zone_value ZONE NAME: the value's data ("0x0"), or nothing when absent.
zone_value() { reg query "$zones\\$1" /v "$2" | awk -v n="$2" '$1 == n && $2 == "REG_DWORD" {print $3}'; }
for z in 1 2 3; do
  for v in 1406 1607; do
    reg delete "$zones\\$z" /v "$v" /f >/dev/null || true
    [ -z "$(zone_value "$z" "$v")" ] || fail "zone $z value $v could not be removed before the test"
  done
done

export R5_TEST_INPROC_TOKEN=1 R5_CERT_FILE=$cert_dos
"$run" "$plugin" "$port" >"$work/plugin.log" 2>&1 &
plugin_pid=$!

http() { curl -sS --max-time 60 "http://127.0.0.1:$port/R5_Client" -d "json=$1"; }
https() {
  curl -sS --max-time 60 --cacert "$work/cert.pem" "https://localhost:$tls_port/R5_Client" -d "json=$1"
}
# member REPLY NAME: the value of a top-level member of a reply (StyledWriter
# puts each on a line of its own).
member() { sed -n "s/^   \"$2\" : \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" <<<"$1"; }
expect() {
  local reply=$1 name=$2 want=$3 got
  got=$(member "$reply" "$name")
  [ "$got" = "$want" ] || fail "$name is '$got', expected '$want' in: $reply"
}

# The service is up once the plain listener answers (both start together).
for _ in $(seq 1 600); do
  listening "$port" && listening "$tls_port" && break
  kill -0 "$plugin_pid" 2>/dev/null || { cat "$work/plugin.log" >&2; fail "R5Plugind32.exe ended at start"; }
  sleep 0.1
done
listening "$port" || fail "R5Plugind32.exe does not listen on $port"

r=$(http '{"function":"QuibexGetVersion"}')
expect "$r" rtn 0
expect "$r" outData 1.0.0.0
r=$(https '{"function":"QuibexGetVersion"}')
expect "$r" outData 1.0.0.0

r=$(http '{"function":"QuibexFindDevice"}')
expect "$r" rtn 0
expect "$r" devCount 1
r=$(http '{"function":"QuibexGetUID","keyIndex":1}')
expect "$r" outData R5VT0001

r=$(https '{"function":"QuibexOpen","keyUID":"R5VT0001","passWd":"00000000","passWdType":1}')
expect "$r" rtn 167772196  # wrong PIN
r=$(https '{"function":"QuibexOpen","keyUID":"R5VT0001","passWd":"12345678","passWdType":1}')
expect "$r" rtn 0

# Written over HTTPS, read back over HTTP and HTTPS; then overwritten over
# HTTP and read over HTTPS.
data=$(head -c 300 /dev/urandom | base64 -w0)
r=$(https "{\"function\":\"QuibexWriteUserStorage\",\"keyUID\":\"R5VT0001\",\"offset\":100,\"inData\":\"$data\"}")
expect "$r" rtn 0
r=$(http '{"function":"QuibexReadUserStorage","keyUID":"R5VT0001","offset":100,"inDataLen":300}')
expect "$r" rtn 0
expect "$r" outData "$data"
data2=$(head -c 64 /dev/urandom | base64 -w0)
r=$(http "{\"function\":\"QuibexWriteUserStorage\",\"keyUID\":\"R5VT0001\",\"offset\":100,\"inData\":\"$data2\"}")
expect "$r" rtn 0
r=$(https '{"function":"QuibexReadUserStorage","keyUID":"R5VT0001","offset":100,"inDataLen":64}')
expect "$r" outData "$data2"

# Serving wrote nothing to the registry.
for z in 1 2 3; do
  for v in 1406 1607; do
    [ -z "$(zone_value "$z" "$v")" ] || fail "zone $z value $v written without --write-zone-settings"
  done
done

# A second copy on the same port text is refused: it exits with 0 at once,
# having written the zone settings it was asked for.
set +e
"$run" "$plugin" --write-zone-settings "$port" >"$work/second.log" 2>&1
second=$?
set -e
[ "$second" -eq 0 ] || fail "the second copy exited with $second"
kill -0 "$plugin_pid" 2>/dev/null || fail "the first copy ended when the second started"
for zv in 1:1406 2:1406 2:1607 3:1406 3:1607; do
  [ "$(zone_value "${zv%%:*}" "${zv#*:}")" = 0x0 ] || fail "zone ${zv%%:*} value ${zv#*:} is not 0"
done
[ -z "$(zone_value 1 1607)" ] || fail "zone 1 value 1607 written"
r=$(http '{"function":"QuibexGetVersion"}')
expect "$r" outData 1.0.0.0

# WM_CLOSE on the hidden window ends the program cleanly.
# (A Windows program ends its lines with CR LF.)
closed=$("$run" "$closer" R5Plugind32 | tr -d '\r') || fail "r5win_close_window failed: $closed"
[ "$closed" = "exit 0" ] || fail "the program ended with '$closed'"
set +e
wait "$plugin_pid"
code=$?
set -e
plugin_pid=""
[ "$code" -eq 0 ] || fail "wine ended with $code"
! listening "$port" || fail "port $port still served after WM_CLOSE"
! listening "$tls_port" || fail "port $tls_port still served after WM_CLOSE"
echo "R5Plugind32.exe served HTTP $port and HTTPS $tls_port, refused a second copy and closed cleanly"
