#!/usr/bin/env bash
# Configures and builds one flavour of the tree: everything, or only the
# targets named after the flavour (for example "deliverables": the programs,
# libraries and pages, without tests and benchmarks).
#   scripts/build.sh release|sanitize|fuzz [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
jobs=${JOBS:-$(nproc)}
# GW_DEBUG_INFO=lines keeps only line tables (enough for backtraces and
# sanitizer reports, and a quarter quicker to build); the test command uses it.
case "${GW_DEBUG_INFO:-full}" in
  lines) debug=-g1 ;;
  *)     debug=-g ;;
esac
case "$flavour" in
  release)  dir=build/release;  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # sanitize: the tests and the fuzz targets in one clang build under
  # AddressSanitizer and UndefinedBehaviorSanitizer.
  sanitize) dir=build/sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_FUZZ=ON -DGW_BENCH=OFF
                                       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  fuzz)     dir=build/fuzz;     flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_FUZZ=ON -DGW_BENCH=OFF -DGW_TESTS=OFF
                                       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 release|sanitize|fuzz [target...]" >&2; exit 2 ;;
esac
# A compiler cache, where one is installed, makes rebuilds of other trees quick.
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
flags+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG"
        "-DCMAKE_C_FLAGS_DEBUG=$debug" "-DCMAKE_CXX_FLAGS_DEBUG=$debug")
cmake -S "$root" -B "$root/$dir" -G Ninja -DGW_WERROR=ON "${flags[@]}" >/dev/null
ninja -C "$root/$dir" -j "$jobs" "${@:2}"
