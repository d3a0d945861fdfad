#!/bin/bash
# Runs link_speed_bench (gorvans against Kannel 1.4.5 on the main road; see
# bench/README.md). Installs Debian's kannel package when it is missing and
# this runs as root; builds the benchmark and the programs in build/release.
# Arguments go to the benchmark, for example:
#   bash bench/link_speed.sh --rounds 6 --n 20000
#   bash bench/link_speed.sh --rounds 1 --scenarios soak --soak-n 1000000
# One argument is this script's own:
#   --journaled-ext4   run on a fresh ext4 file system with its journal (an
#                      image file loop-mounted, TMPDIR on it; needs root),
#                      instead of where TMPDIR points.
# Never run by CI: it takes minutes and measures the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

ext4=""
args=()
for a in "$@"; do
  if [ "$a" = --journaled-ext4 ]; then ext4=1; else args+=("$a"); fi
done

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

if [ -z "$ext4" ]; then
  exec build/release/bench/link_speed_bench "${args[@]}"
fi
if [ "$(id -u)" != 0 ]; then
  echo "--journaled-ext4 needs root (mount -o loop)" >&2
  exit 2
fi
image=$(mktemp /var/tmp/gwbench-ext4.XXXXXX)
mountpoint=$(mktemp -d /var/tmp/gwbench-mnt.XXXXXX)
cleanup() {
  umount "$mountpoint" 2> /dev/null || true
  rmdir "$mountpoint" 2> /dev/null || true
  rm -f "$image"
}
trap cleanup EXIT
truncate -s 16G "$image"
mkfs.ext4 -q -F -j "$image"
mount -o loop "$image" "$mountpoint"
chmod 1777 "$mountpoint"
echo "TMPDIR on $(findmnt -n -o FSTYPE,OPTIONS "$mountpoint") (journaled ext4 image)"
TMPDIR="$mountpoint" build/release/bench/link_speed_bench "${args[@]}"
