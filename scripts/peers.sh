#!/usr/bin/env bash
# Installs the protocol peers the tests talk to (versions pinned in the lock file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/peers/package.json" ]; then
  cd "$root/tests/peers"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
