#!/bin/bash
# Runs link_speed_bench (gorvans against Kannel 1.4.5 on the main road; see
# bench/README.md). Installs Debian's kannel package when it is missing and
# this runs as root; builds the benchmark and the programs in build/release.
# Arguments go to the benchmark, for example:
#   bash bench/link_speed.sh --rounds 6 --n 20000
#   bash bench/link_speed.sh --rounds 1 --scenarios soak --soak-n 1000000
# Never run by CI: it takes minutes and measures the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x /usr/sbin/bearerbox ] || [ ! -x /usr/sbin/smsbox ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq kannel
    # The package's own service is not wanted: the benchmark starts its own
    # boxes with its own settings.
    if command -v systemctl > /dev/null && systemctl is-active --quiet kannel 2> /dev/null; then
      systemctl stop kannel
    fi
  else
    echo "kannel is not installed (apt-get install kannel); running gorvans alone" >&2
  fi
fi

if [ ! -d build/release ]; then
  JOBS="${JOBS:-4}" bash scripts/build.sh release
fi
ninja -C build/release -j"${JOBS:-4}" link_speed_bench gorvans oskelt kemblat
exec build/release/bench/link_speed_bench "$@"
