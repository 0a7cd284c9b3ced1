#!/usr/bin/env bash
# Installs what the build, the product and the tests need on a fresh
# Debian 12 machine (run as root, or with sudo available):
#   scripts/setup.sh             everything (the test command)
#   scripts/setup.sh --product   only what building and running the product
#                                needs (the run command)
set -euo pipefail

product_only=0
case "${1:-}" in
  "") ;;
  --product) product_only=1 ;;
  *) echo "setup.sh: unknown argument: $1" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libmbedtls-dev libssl-dev openssl
  libjsoncpp-dev libcpp-httplib-dev libboost1.74-dev
  libsgutils2-dev
  curl procps libnss3-tools
)
if [ "$product_only" -eq 0 ]; then
  packages+=(
    libbenchmark-dev wrk
    # the formatting check (scripts/check-format.sh): clang-format 14
    clang-format
    # the install and package tests: the tools that read manual pages, udev
    # rules and systemd units, and dpkg's package tools
    man-db groff-base udev systemd dpkg-dev
    # the browser tests (tests/browser): Chromium, driven by playwright-core
    chromium
  )
  # node and npm: Debian's, unless a node that brings its own npm is there.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$product_only" -eq 0 ] || exit 0

# The browser tests' npm packages, exactly as locked, when they are not
# installed yet or the lock has changed since.
browser_tests=$(dirname "$0")/../tests/browser
lock_sum=$(sha256sum "$browser_tests/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$browser_tests/node_modules/.r5-lock-sum" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$browser_tests/node_modules/.r5-lock-sum"
fi
