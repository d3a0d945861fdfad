#!/usr/bin/env bash
# Runs every built fuzz target for the given seconds (default 15) from its
# starting corpus, as many at once as there are processors. The targets come
# from build/fuzz, or from the build directory given second.
#   scripts/fuzz.sh [seconds] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
build=${2:-build/fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs=$(nproc 2>/dev/null || echo 2)
shopt -s nullglob

run_one() {
  local f=$1 name corpus work
  name=$(basename "$f")
  corpus="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if "$f" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=0 \
      "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name ran clean for ${seconds}s"
    rm -rf "$work" "$work.log"
  else
    tail -n 60 "$work.log"
    echo "fuzz: $name found a fault"
    return 1
  fi
}

targets=()
for f in "$build"/fuzzers/*; do
  [ -f "$f" ] && [ -x "$f" ] && targets+=("$f")
done

failed=0
running=0
for f in "${targets[@]}"; do
  run_one "$f" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || { echo "fuzz: a target found a fault"; exit 1; }
echo "fuzz: ${#targets[@]} targets ran clean"
