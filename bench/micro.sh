#!/usr/bin/env bash
# Google Benchmark figures for the per-alert work.   bench/micro.sh [extra benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELORIN_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target pelorin_micro >/dev/null
build-bench/pelorin_micro --benchmark_min_time=0.2 "$@"
