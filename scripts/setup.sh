#!/usr/bin/env bash
# Installs what the project needs from Debian's archive, if anything is missing.
#   scripts/setup.sh            what building and running need
#   scripts/setup.sh --test     also what the tests and benchmarks need
# As root it installs with apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

packages=(
  g++ cmake make git pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev ca-certificates
  libsqlite3-dev libpq-dev   # the SQLite and PostgreSQL stores of the sent-message table
  libolm-dev                 # Olm and Megolm for encrypted rooms (src/crypto/olm)
)
if [ "${1:-}" = "--test" ]; then
  packages+=(
    googletest libgtest-dev libgmock-dev nlohmann-json3-dev openssl curl
    clang libclang-rt-14-dev   # fuzzing and sanitizers
    prometheus                 # promtool checks the metrics page
    wrk nginx-light libbenchmark-dev python3 procps   # benchmarks and their smoke run
    valgrind strace linux-perf                        # bench/cost.sh, bench/stages.sh
    postgresql   # a PostgreSQL server that the state tests and bench/state.sh start
    python3-matrix-nio python3-olm   # an encrypting client against the development homeserver
    podman debootstrap runc uidmap slirp4netns fuse-overlayfs   # scripts/check-image.sh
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

# nginx and Prometheus (for the benchmarks and promtool) come with system services that their
# packages would start and enable at boot (nginx on port 80, a Prometheus server on 9090); so
# would a PostgreSQL server package, and podman enables its API socket and timers. A
# policy-rc.d that answers 101 ("action forbidden") keeps the packages' scripts from starting
# anything; the units that this install added are then disabled (and stopped, should systemd
# have started one), so that none runs after a reboot either. Units that were there before are
# left as they were.
units=(nginx.service prometheus.service prometheus-node-exporter.service postgresql.service
       podman.socket podman.service podman-restart.service podman-auto-update.timer)
new_units=()
for u in "${units[@]}"; do
  [ -e "/lib/systemd/system/$u" ] || new_units+=("$u")
done
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by scripts/setup.sh while it installs packages.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${missing[@]}" ||
  { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }

now=()
[ -d /run/systemd/system ] && now=(--now)  # systemd runs: stop as well
for u in "${new_units[@]}"; do
  if [ -e "/lib/systemd/system/$u" ] && command -v systemctl >/dev/null; then
    systemctl disable "${now[@]}" "$u" >/dev/null 2>&1 || true
  fi
done
