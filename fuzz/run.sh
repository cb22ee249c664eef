#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a short budget.
# Usage: bash fuzz/run.sh [SECONDS_EACH]   (default 30)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-30}"
build="${KESTA_FUZZ_BUILD_DIR:-$here/build-fuzz}"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTA_FUZZ=ON -DKESTA_GUI=OFF -DKESTA_TESTS=OFF -DKESTA_BENCH=OFF >/dev/null
targets=$(sed -n 's/^kesta_add_fuzzer(\([a-z_]*\) .*/\1/p' "$here/fuzz/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
status=0
for t in $targets; do
  echo "== $t: ${secs}s"
  work="$(mktemp -d)"
  cp -r "$build/fuzz/corpus/$t/." "$work/" 2>/dev/null || true
  if ! "$build/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz/$t-" "$work" > "$build/fuzz/$t.log" 2>&1; then
    echo "$t found a problem; see $build/fuzz/$t.log" >&2
    tail -n 40 "$build/fuzz/$t.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units" "$build/fuzz/$t.log" || true
  fi
  rm -rf "$work"
done
exit $status
