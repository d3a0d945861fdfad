#!/usr/bin/env bash
# Installs what is missing, builds what runs (programs, libraries and pages;
# no tests or benchmarks), and runs the gateway in the foreground on its
# built-in defaults (web interface on port 8800). Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh run
# Line tables are debug information enough for a backtrace, and quicker to build.
export GW_DEBUG_INFO=${GW_DEBUG_INFO:-lines}
bash scripts/build.sh release deliverables
exec "$root/build/release/out/gorvans" "$@"
