#!/usr/bin/env bash
# Installs what the project needs from Debian's archive, if anything is missing.
#   scripts/setup.sh            check, install (as root) or print the command to run
set -euo pipefail

packages=(
  g++ cmake make git pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
  googletest libgtest-dev libgmock-dev nlohmann-json3-dev
  clang libclang-rt-14-dev curl
)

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
