#!/usr/bin/env bash
# The training run of a profile-guided build (cmake/pgo.cmake runs it): the instrumented pelorin
# of the build folder given forwards a mix of alerts (legacy alerting and resolved, grouped
# Grafana and Alertmanager notifications, /metrics scrapes) to the instrumented development
# homeserver over a few connections at once, and then stops, which writes the profile.
#   scripts/pgo-train.sh <instrumented build folder> [rounds per connection]
set -euo pipefail
export LC_ALL=C  # ${#body} counts bytes
# The run's own settings only: none of the caller's (a state database, a webhook secret, a proxy).
while read -r v; do unset "$v"; done < <(compgen -e | grep -E '^(VOK_|(https?|all|no)_proxy$|(HTTPS?|ALL|NO)_PROXY$)' || true)
build=$1
rounds=${2:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$root/tests/fixtures
work=$(mktemp -d)
hs_pid= pelorin_pid=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  [ -z "$pelorin_pid" ] || kill -KILL "$pelorin_pid" 2>/dev/null || true
  [ -z "$hs_pid" ] || kill "$hs_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "pgo-train: $*" >&2
  echo "pgo-train: (configure with -DPELORIN_PGO=OFF to build without a profile)" >&2
  exit 1
}

listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Whether process $1 runs (a child that has ended stays a zombie until it is waited for).
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

"$build/pelorin-devhomeserver" --port 0 --user pgo --password pgo-training --quiet >"$work/hs.out" 2>&1 &
hs_pid=$!
hs_port=
for _ in $(seq 400); do
  hs_port=$(sed -n 's|^devhomeserver listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/hs.out")
  [ -n "$hs_port" ] && break
  alive "$hs_pid" || fail "the development homeserver did not start: $(cat "$work/hs.out")"
  sleep 0.05
done
[ -n "$hs_port" ] || fail "the development homeserver did not start within 20 s"

# A port nothing listens on; pelorin ends at once if another program takes it first, and then
# the next one is tried.
port=
for attempt in 1 2 3 4 5; do
  port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  listens "$port" && continue
  VOK_MATRIX_USER=pgo VOK_MATRIX_PASSWORD=pgo-training VOK_MATRIX_HOMESERVER=http://127.0.0.1:$hs_port \
    VOK_SERVER_HOST=127.0.0.1 VOK_SERVER_PORT=$port "$build/pelorin" >"$work/pelorin.log" 2>&1 &
  pelorin_pid=$!
  for _ in $(seq 400); do
    listens "$port" && break 2
    alive "$pelorin_pid" || break
    sleep 0.05
  done
  kill -KILL "$pelorin_pid" 2>/dev/null || true
  wait "$pelorin_pid" 2>/dev/null || true
  pelorin_pid=
done
[ -n "$pelorin_pid" ] || fail "pelorin did not start: $(tail -3 "$work/pelorin.log" 2>/dev/null)"

# post <file> <room> <fixture>: one request into a file, which cat then sends in one write
# (printf would write it line by line, and each answer would wait on the delayed ACKs).
post() {
  local body
  body=$(cat "$fixtures/$3")
  printf 'POST /api/v0/forward?roomId=%%21%s:localhost HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "$2" "${#body}" "$body" >"$1"
}
printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >"$work/metrics"

# exchange <request file>: sends it on descriptor 3 and reads the answer (its status line, header
# fields up to an empty line, Content-Length bytes); counts it in `answered` when it is a 200.
exchange() {
  local line length=0
  cat "$1" >&3
  IFS= read -r -t 30 line <&3 || return 1
  [[ $line == "HTTP/1.1 200 "* ]] && answered=$((answered + 1))
  while IFS= read -r -t 30 line <&3; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    [[ ${line,,} == content-length:* ]] && length=$((${line#*:}))
  done
  [ "$length" = 0 ] || read -r -t 30 -N "$length" line <&3
}
# One connection's requests, each sent when the one before it is answered (as Grafana and
# Alertmanager send): each round an alert of its own rule in its room, that alert resolved, the
# grouped notifications, and every 25th round a scrape of the counters.
connection() {
  local id=$1 round req f answered=0
  local -a requests=()
  for f in grafana-legacy-alerting grafana-legacy-ok grafana-group-firing grafana-group-resolved \
           alertmanager-group-firing; do
    requests+=("$work/$f.$id")
    post "$work/$f.$id" "room$id" "$f.json"
  done
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  for round in $(seq "$rounds"); do
    for req in "${requests[@]}"; do exchange "$req" || return 1; done
    if [ $((round % 25)) = 0 ]; then exchange "$work/metrics" || return 1; fi
  done
  exec 3>&-
  echo "$answered" >"$work/answered.$id"
}
connections=16
clients=()
for id in $(seq "$connections"); do
  connection "$id" &
  clients+=($!)
done
wait "${clients[@]}"

answered=0
for f in "$work"/answered.*; do answered=$((answered + $(cat "$f"))); done
kill -INT "$pelorin_pid"  # as Ctrl-C: pelorin logs out and ends
for _ in $(seq 400); do
  alive "$pelorin_pid" || break
  sleep 0.05
done
alive "$pelorin_pid" && fail "pelorin did not stop within 20 s"
wait "$pelorin_pid" || fail "pelorin ended with an error: $(tail -3 "$work/pelorin.log")"
pelorin_pid=
expected=$((connections * (rounds * 5 + rounds / 25)))
[ "$answered" = "$expected" ] || fail "$answered of $expected requests were answered with 200"
echo "pgo-train: $answered requests answered with 200"
