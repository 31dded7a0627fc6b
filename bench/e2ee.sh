#!/usr/bin/env bash
# CPU per send into an encrypted room with 10 member devices against a plain room (release build).
#   bench/e2ee.sh [sends per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELORIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${BENCH_JOBS:-6}" --target pelorin_e2ee_bench >/dev/null
build-bench/pelorin_e2ee_bench "$@"
