#!/usr/bin/env bash
# Installs what is missing, builds, and runs pelorin with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh dev >&2
exec build/pelorin "$@"
