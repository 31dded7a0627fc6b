#!/usr/bin/env bash
# Proves in seconds that the benchmark scripts still start, measure and stop cleanly, using the
# test build. Figures from it mean nothing.   bench/smoke.sh
# The benchmarks pin their processes to CPUs of the set this runs on (its affinity mask, see
# bench/lib.sh), so `taskset -c 4-7 bench/smoke.sh` keeps them on CPUs 4 to 7.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD=$PWD/build BENCH_CONNS=1 BENCH_ROUNDS=1
bench/forward.sh 1
bench/metrics.sh 1
if pgrep -f "$BUILD/pelorin" >/dev/null; then echo "a benchmark left pelorin running" >&2; exit 1; fi
echo "bench smoke run: ok"
