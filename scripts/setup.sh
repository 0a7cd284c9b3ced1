#!/usr/bin/env bash
# Installs everything the build, the product and the tests need on a fresh
# Debian 12 machine (run as root, or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libmbedtls-dev libssl-dev openssl
  libjsoncpp-dev libcpp-httplib-dev libboost1.74-dev
  libsgutils2-dev
  curl procps libnss3-tools wrk
  # the install and package tests: the tools that read manual pages, udev
  # rules and systemd units, and dpkg's package tools
  man-db groff-base udev systemd dpkg-dev
)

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
