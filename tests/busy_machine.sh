#!/usr/bin/env bash
# Runs the tests of a build with a load beside them that opens and closes
# about 2,800 loopback connections a second from 127.0.0.2-9, as other
# programs on a busy machine do: a quarter closed normally (their ports stay
# in TIME_WAIT for a minute), the rest reset (tests/busy_load.py). Arguments
# after the build folder go to ctest.
#   bash tests/busy_machine.sh build/release [-j 8 -R Pattern ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
shift || true
python3 "$root/tests/busy_load.py" --seconds 7200 &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null || true' EXIT
ctest --test-dir "$build" --output-on-failure --timeout 600 "$@"
