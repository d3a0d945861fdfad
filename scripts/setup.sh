#!/usr/bin/env bash
# Installs what building, running and testing the gateway need on Debian 12;
# "setup.sh run" installs only what building and running need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

# Building and running.
packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
  media-types openssl procps imagemagick sox libopencore-amrnb-dev libsoxr-dev ppp
)
# Testing: fuzzing, the protocol peers, the headless browser of the page tests
# and the HTML checker.
test_packages=(
  clang libclang-rt-14-dev curl python3 python3-aiosmtpd tinyproxy libwbxml2-utils
  chromium chromium-driver python3-selenium tidy ffmpeg python3-mido tshark
  socat kannel python3-gammu iproute2
)
if [ "${1:-}" != "run" ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm run the protocol peers of the tests; any recent Node will do.
if [ "${1:-}" != "run" ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Kannel's package starts its boxes as a service; the tests start their own
# bearerbox and wapbox, so none may keep the WAP gateway's ports.
if [ -x /etc/init.d/kannel ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now kannel >/dev/null 2>&1 || true
  fi
  $SUDO /etc/init.d/kannel stop >/dev/null 2>&1 || true
fi
