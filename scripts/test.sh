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
# The sanitizer build (tests and fuzz targets) runs beside the tests, at the
# lowest priority: most tests wait on their peers and leave the processors
# free, and the suite passes on a busy machine.
echo "== tests, with the sanitizer build beside them"
setsid nice -n 19 bash scripts/build.sh sanitize >"$logs/sanitize-build.txt" 2>&1 &
sanitize_build=$!
# When the tests fail, the build stops with them, its compilers included.
trap 'kill -- -$sanitize_build 2>/dev/null || true' EXIT
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600 | tee "$logs/release.txt"

echo "== sanitizer build (tests and fuzz targets)"
if ! wait $sanitize_build; then
  tail -n 100 "$logs/sanitize-build.txt"
  exit 1
fi
trap - EXIT
tail -n 1 "$logs/sanitize-build.txt"
echo "== unit tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -L unit -j "$jobs" --output-on-failure --timeout 900 | tee "$logs/sanitize.txt"

echo "== fuzz targets"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" build/sanitize

# ctest stops the script on a failure (pipefail), so reaching here means all passed.
total=$(grep -ho 'tests failed out of [0-9]*' "$logs"/*.txt | awk '{s += $5} END {print s + 0}')
rm -rf "$logs"
echo "tests: $total passed, 0 failed"
