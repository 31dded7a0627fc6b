#!/usr/bin/env bash
# Runs the tests against a real homeserver (tests/synapse/synapse_test.cpp) on a dev build:
# starts Synapse 1.67 three times from the kit beside the repository (../shared/synapse, or
# PELORIN_SYNAPSE_KIT): plain, with Synapse's default message rate limit, and with access tokens
# that expire after 3 s (refreshable_access_token_lifetime); stops all of them whatever happens.
# Without the kit it prints one line saying the stage is skipped and exits 0.
#
#   scripts/check-synapse.sh [build-dir]
#
# The kit builds Synapse once in the state folder, <build-dir>/synapse-state (the first start
# installs its Debian packages when run as root); each instance's log stays in run/<port>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
kit=${PELORIN_SYNAPSE_KIT:-../shared/synapse}
if [ ! -x "$kit/synapse-up" ]; then
  echo "real-homeserver stage skipped: $kit not found"
  exit 0
fi
test_binary="$build/tests/synapse_test"
if [ ! -x "$test_binary" ]; then
  echo "check-synapse.sh: $test_binary not found: build the dev preset first" >&2
  exit 1
fi
SYNAPSE_STATE="$(pwd)/$build/synapse-state"
export SYNAPSE_STATE
mkdir -p "$SYNAPSE_STATE"

# Every instance of this state folder is stopped at the end, also one whose start failed after
# Synapse was running (synapse-up then prints no PID, but has written it under run/).
stop_all() {
  local status=$?
  for pid_file in "$SYNAPSE_STATE"/run/*/pid; do
    [ -f "$pid_file" ] || continue
    if [ "$status" -ne 0 ]; then
      echo "--- the last lines of $(dirname "$pid_file")/synapse.log"
      tail -n 20 "$(dirname "$pid_file")/synapse.log" || true
    fi
    "$kit/synapse-up" --stop "$(cat "$pid_file")" || true
  done
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

started=$SECONDS
# The access-token lifetime of the third instance, in seconds: alerts are posted across several.
refresh_lifetime=3
limited=$(timeout 280 "$kit/synapse-up" --ratelimited --rooms)
refreshing=$(timeout 280 "$kit/synapse-up" --refresh-lifetime "$refresh_lifetime" --rooms)
plain=$(timeout 280 "$kit/synapse-up" --rooms)
eval "$limited"
SYNAPSE_RATELIMITED_URL=$SYNAPSE_URL SYNAPSE_RATELIMITED_ROOM=$JOINED_ROOM
eval "$refreshing"
SYNAPSE_REFRESH_URL=$SYNAPSE_URL SYNAPSE_REFRESH_ROOM=$JOINED_ROOM
SYNAPSE_REFRESH_LIFETIME=$refresh_lifetime
set -a
eval "$plain"
set +a
export SYNAPSE_RATELIMITED_URL SYNAPSE_RATELIMITED_ROOM
export SYNAPSE_REFRESH_URL SYNAPSE_REFRESH_ROOM SYNAPSE_REFRESH_LIFETIME
echo "Synapse up in $((SECONDS - started)) s: $SYNAPSE_URL, $SYNAPSE_RATELIMITED_URL rate-limited," \
  "$SYNAPSE_REFRESH_URL with access tokens of ${refresh_lifetime} s"
timeout 300 "$test_binary"
