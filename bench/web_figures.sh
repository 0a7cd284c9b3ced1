#!/usr/bin/env bash
# Measures the web service's figures on this machine; it checks nothing.
#
#   bench/web_figures.sh [BUILD_DIR] [--seconds N]
#
# Builds what it runs (R5Plugind32, r5vtoken, r5webload, r5bare) in
# BUILD_DIR (default build), starts a virtual token and the service on free
# ports with a certificate of its own in a temporary directory, and then:
#   1. holds 2000 idle connections and 256 slow clients (a header line every
#      3 s) on HTTP and on HTTPS for 30 s while asking QuibexGetVersion on a
#      new connection every 100 ms, and reports the answers' latencies and the
#      service's largest resident size; once more with the idle HTTPS
#      connections past their TLS handshake;
#   2. runs wrk (2 threads, 64 connections, N seconds, default 60) posting
#      QuibexGetVersion over keep-alive, against the service and then against
#      r5bare, a bare cpp-httplib server sending the same reply, and reports
#      both rates, their ratio and the errors;
#   3. times QuibexGenRandom of 16 bytes through the service and directly on
#      the library against the same token, and reports the medians.
# The load average is printed before and after: other work on the machine
# moves every figure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
command -v wrk >/dev/null || { echo "web_figures.sh: wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
cmake --build "$build" -j2 --target R5Plugind32 r5vtoken r5webload r5bare >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_pair() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 12000))
    if ! taken "$p" && ! taken $((p + 10)); then echo "$p"; return; fi
  done
  echo "web_figures.sh: no free ports" >&2; exit 1
}
wait_for() {  # FILE TEXT
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.05; done
  echo "web_figures.sh: no \"$2\" in $1" >&2; exit 1
}

mkdir -p "$tmp/bus"
chmod 700 "$tmp/bus"
# The disk interface: the library and the service reach it the same way.
"$build/vtoken/r5vtoken" --interfaces disk --state "$tmp/token.state" --bus "$tmp/bus" \
  --control "$tmp/control.sock" &
pids+=($!)
cert=$(scripts/local-cert.sh "$tmp/cert")
port=$(free_pair)
R5_VDEV_DIR="$tmp/bus" R5_CERT_FILE="$cert" R5_WWW_DIR="$PWD/www" XDG_CONFIG_HOME="$tmp" \
  "$build/plugin/R5Plugind32" "$port" >"$tmp/service.out" 2>"$tmp/service.err" &
service=$!
pids+=("$service")
wait_for "$tmp/service.out" "Starting qPlugin: $((port + 10))"

echo "== machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== service on HTTP $port and HTTPS $((port + 10)), resident size at rest: $(grep VmRSS /proc/$service/status | awk '{print $2/1024 " MiB"}')"

echo "== 1. 2000 idle connections and 256 slow clients on each listener, 30 s"
"$build/bench/r5webload" hold --port "$port" --tls-port $((port + 10)) --idle 2000 --slow 256 --seconds 30 \
  --pid "$service"
echo "-- the same with the idle HTTPS connections past their handshake"
"$build/bench/r5webload" hold --port "$port" --tls-port $((port + 10)) --idle 2000 --slow 256 --seconds 30 \
  --pid "$service" --tls-idle-handshake

echo "== 2. QuibexGetVersion over keep-alive, wrk -t2 -c64 -d${seconds}s"
cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = 'json={"function":"QuibexGetVersion"}'
wrk.headers["Content-Type"] = "text/plain"
LUA
bare=$(free_pair)
"$build/bench/r5bare" "$bare" &
pids+=($!)
for _ in $(seq 100); do taken "$bare" && break; sleep 0.05; done
run_wrk() {  # NAME PORT
  wrk -t2 -c64 -d"${seconds}s" -s "$tmp/post.lua" "http://127.0.0.1:$2/R5_Client" >"$tmp/wrk.$1"
  local rate errors
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.$1")
  errors=$(awk '/Socket errors|Non-2xx/ {print}' "$tmp/wrk.$1" | tr '\n' ' ')
  echo "$1: $rate requests/s; errors: ${errors:-none}"
  echo "$rate" >"$tmp/rate.$1"
}
run_wrk service "$port"
run_wrk bare "$bare"
awk -v s="$(cat "$tmp/rate.service")" -v b="$(cat "$tmp/rate.bare")" \
  'BEGIN { printf "ratio service / bare cpp-httplib: %.3f\n", s / b }'

echo "== 3. QuibexGenRandom of 16 bytes: library against service"
"$build/bench/r5webload" random --port "$port" --bus "$tmp/bus" --length 16 --count 2000

echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
