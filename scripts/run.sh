#!/usr/bin/env bash
# Installs what is missing, builds, and runs pelorin with the arguments given.
#
# Without login settings (no -user/-password/-homeserver/-env option and no VOK_MATRIX_USER),
# it starts the bundled development homeserver on loopback and runs pelorin against it, so that
# alerts can be tried at once; the development homeserver prints every message it receives.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh dev >&2

own_login=no
for a in "$@"; do
  case "$a" in
    -user|-user=*|--user|--user=*|-password*|--password*|-homeserver*|--homeserver*|-env|--env|-env=*|--env=*) own_login=yes ;;
    -h|-help|--help|-version|--version|-version=*|--version=*) own_login=yes ;;
  esac
done
[ -n "${VOK_MATRIX_USER:-}" ] && own_login=yes

if [ "$own_login" = yes ]; then
  exec build/pelorin "$@"
fi

dev_port=${PELORIN_DEV_HOMESERVER_PORT:-8008}
dev_password=${PELORIN_DEV_PASSWORD:-pelorin-dev-password}
# A session of its own, so that Ctrl-C stops pelorin (which then logs out) but not the homeserver.
setsid build/pelorin-devhomeserver --port "$dev_port" --user pelorin --password "$dev_password" &
dev_pid=$!
trap 'kill "$dev_pid" 2>/dev/null || true' EXIT
sleep 0.3
port=${VOK_SERVER_PORT:-6000}
cat >&2 <<TXT

pelorin runs against the development homeserver at http://127.0.0.1:$dev_port (user "pelorin").
Post a sample Grafana alert from another terminal:

  curl -X POST 'http://127.0.0.1:$port/api/v0/forward?roomId=!alerts:localhost' \\
       -H 'Content-Type: application/json' --data-binary @tests/fixtures/grafana-legacy-alerting.json

Counters: curl http://127.0.0.1:$port/metrics       Stop: Ctrl-C
TXT
status=0
VOK_MATRIX_PASSWORD="$dev_password" build/pelorin -user pelorin \
  -homeserver "http://127.0.0.1:$dev_port" "$@" || status=$?
exit "$status"
