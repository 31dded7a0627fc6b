#!/usr/bin/env bash
# Configures and builds one preset: dev (default, build/), asan, tsan or release.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
