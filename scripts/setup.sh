#!/usr/bin/env bash
# Installs what the project needs from Debian's archive, if anything is missing.
#   scripts/setup.sh            what building and running need
#   scripts/setup.sh --test     also what the tests and benchmarks need
# As root it installs with apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

packages=(
  g++ cmake make git pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev ca-certificates
)
if [ "${1:-}" = "--test" ]; then
  packages+=(
    googletest libgtest-dev libgmock-dev nlohmann-json3-dev openssl curl
    clang libclang-rt-14-dev   # fuzzing and sanitizers
    prometheus                 # promtool checks the metrics page
    wrk nginx-light libbenchmark-dev python3 procps   # benchmarks and their smoke run
    valgrind strace                                   # bench/cost.sh
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "pelorin needs these Debian packages: ${missing[*]}" >&2
  echo "run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${missing[@]}" ||
  { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
