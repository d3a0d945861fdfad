#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# multi-process tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target (built in the same
# sanitizer build) for a short while.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/peers.sh

jobs=$(nproc)
# Line tables are all the tests need of the debug information.
export GW_DEBUG_INFO=${GW_DEBUG_INFO:-lines}
echo "== release build"
bash scripts/build.sh release
logs=$(mktemp -d)
echo "== tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600 | tee "$logs/release.txt"

echo "== sanitizer build (tests and fuzz targets)"
bash scripts/build.sh sanitize
echo "== unit tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -L unit -j "$jobs" --output-on-failure --timeout 900 | tee "$logs/sanitize.txt"

echo "== fuzz targets"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" build/sanitize

# ctest stops the script on a failure (pipefail), so reaching here means all passed.
total=$(grep -ho 'tests failed out of [0-9]*' "$logs"/*.txt | awk '{s += $5} END {print s + 0}')
rm -rf "$logs"
echo "tests: $total passed, 0 failed"
