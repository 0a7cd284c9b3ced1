# Helpers of the install and package tests (sourced by each script).
#
# fail MESSAGE       ends the test with a message
# check TEXT PATTERN fails unless TEXT holds PATTERN (a grep -E pattern)
# skip MESSAGE       ends the test as skipped (exit 77)
# start_token DIR VTOKEN  starts a virtual token with its bus in DIR/bus,
#                    state in DIR/state; exports R5_VDEV_DIR; stop_token
#                    stops it (also on exit)
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

check() {
  local text=$1 pattern=$2
  if ! grep -Eq -- "$pattern" <<<"$text"; then
    printf 'FAIL: expected /%s/ in:\n%s\n' "$pattern" "$text" >&2
    exit 1
  fi
}

# Every token lock of this test lives in a namespace of its own.
export R5_MUTEX_NAMESPACE="install-test-$$"

token_pid=""
stop_token() {
  if [ -n "$token_pid" ]; then
    kill -TERM "$token_pid" 2>/dev/null || true
    wait "$token_pid" 2>/dev/null || true
    token_pid=""
  fi
}

start_token() {
  local dir=$1 vtoken=$2
  shift 2
  mkdir -m 700 -p "$dir/bus"
  "$vtoken" --state "$dir/state" --bus "$dir/bus" "$@" &
  token_pid=$!
  export R5_VDEV_DIR="$dir/bus"
  # The token is up once its HID socket is on the bus.
  for _ in $(seq 1 200); do
    if compgen -G "$dir/bus/hid#*" >/dev/null; then
      return 0
    fi
    kill -0 "$token_pid" 2>/dev/null || fail "r5vtoken did not start"
    sleep 0.05
  done
  fail "r5vtoken did not show its interface"
}
