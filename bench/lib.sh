# Shared helpers of the benchmark scripts: start and stop nginx (as a fast homeserver or a static
# file server), pelorin and the development homeserver on loopback; run wrk and read its figures.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
WORK=$(mktemp -d /tmp/pelorin-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The CPUs this process may run on (its affinity mask: what taskset, a cgroup's cpuset or CI gave
# it), in order. The splits below take CPUs from this list, never fixed CPU numbers.
CPUS=()
read_cpus() {
  local list part c
  local -a parts
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  [ -n "$list" ] || list=0-$(($(nproc) - 1))
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do CPUS+=("$c"); done
    else
      CPUS+=("$part")
    fi
  done
}
read_cpus
CORES=${#CPUS[@]}
# cpus <first> <count>: <count> CPUs of the list from index <first>, as a taskset list.
cpus() { local IFS=,; echo "${CPUS[*]:$1:$2}"; }
# On three or more cores the load generator, the service and the peer get CPUs of their own.
# BENCH_SPLIT=equal gives each of the three the same number of CPUs (a third of those given, at
# most 5), and nginx as many worker processes.
NGINX_WORKERS=1
if [ "${BENCH_SPLIT:-}" = equal ] && [ "$CORES" -ge 6 ]; then
  share=$((CORES / 3)); [ "$share" -gt 5 ] && share=5
  CPU_WRK=$(cpus 0 "$share"); CPU_SERVICE=$(cpus "$share" "$share"); CPU_PEER=$(cpus $((2 * share)) "$share")
  WRK_THREADS=$share; NGINX_WORKERS=$share
elif [ "$CORES" -ge 6 ]; then
  CPU_WRK=$(cpus 0 2); CPU_SERVICE=$(cpus 2 2); CPU_PEER=$(cpus 4 1); WRK_THREADS=2
elif [ "$CORES" -ge 3 ]; then
  CPU_WRK=$(cpus 0 1); CPU_SERVICE=$(cpus 1 1); CPU_PEER=$(cpus 2 1); WRK_THREADS=2
else
  CPU_WRK=$(cpus 0 "$CORES"); CPU_SERVICE=$CPU_WRK; CPU_PEER=$CPU_WRK; WRK_THREADS=2
fi
# Always used in a subshell (& or $(...)), so exec: $! is then the pid of the program itself.
pin() { local cpus=$1; shift; exec taskset -c "$cpus" "$@"; }

# Builds the release binaries, unless BUILD names another build folder (the smoke run uses the
# test build).
build_release() {
  [ "$BUILD" = "$ROOT/build-release" ] || return 0
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release -j "$CORES" >/dev/null)
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.025
  done
  echo "nothing listens on port $1" >&2; return 1
}

# nginx answering the three homeserver paths with fixed JSON, and serving $WORK/static.
start_nginx() {
  NGINX_PORT=$(free_port)
  mkdir -p "$WORK/nginx/logs" "$WORK/static"
  cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
daemon off;
master_process $([ "$NGINX_WORKERS" -gt 1 ] && echo on || echo off);
error_log $WORK/nginx/logs/error.log error;
pid $WORK/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    default_type application/json;
    location = /_matrix/client/r0/login {
      return 200 '{"user_id":"@bench:localhost","access_token":"bench-token","device_id":"BENCH"}';
    }
    location = /_matrix/client/r0/logout { return 200 '{}'; }
    location /_matrix/client/r0/rooms/ { return 200 '{"event_id":"ev-bench"}'; }
    # A room's encryption, read before its first post: none (the room is not encrypted).
    location ~ ^/_matrix/client/v3/rooms/[^/]+/state/m\.room\.encryption\$ {
      return 404 '{"errcode":"M_NOT_FOUND","error":"Event not found"}';
    }
    location = /metrics { root $WORK/static; default_type "text/plain; charset=utf-8"; }
  }
}
CONF
  pin "$CPU_PEER" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/logs/stderr" 2>&1 &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
  wait_port "$NGINX_PORT"
}

# The CPU time, in clock ticks (user + system), that the processes $@ and their children
# (nginx's workers) have used so far, dead children aside.
cpu_ticks() {
  local total=0 p
  for p in "$@" $(for q in "$@"; do cat "/proc/$q/task/$q/children" 2>/dev/null; done); do
    # Fields 14 and 15 after the parenthesised command name.
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# pelorin against the homeserver URL $1; extra options follow. PELORIN_WRAP, when set, is a
# command that runs pelorin (such as valgrind); PELORIN_PID is then that command's process.
PELORIN_WRAP=()
start_pelorin() {
  local homeserver=$1; shift
  PELORIN_PORT=$(free_port)
  VOK_MATRIX_USER=bench VOK_MATRIX_PASSWORD=bench-password VOK_MATRIX_HOMESERVER=$homeserver \
  VOK_SERVER_HOST=127.0.0.1 VOK_SERVER_PORT=$PELORIN_PORT \
    pin "$CPU_SERVICE" "${PELORIN_WRAP[@]}" "$BUILD/pelorin" "$@" 2>"$WORK/pelorin.log" >/dev/null &
  PELORIN_PID=$!
  PIDS+=($PELORIN_PID)
  wait_port "$PELORIN_PORT"
}

# The floor relay (bench/floor.cpp: the two exchanges of a forward and nothing else) in pelorin's
# place, with one thread per CPU it is given, as pelorin has; the PUT carries the bench's event.
start_floor() {
  local peer_port=$1
  g++ -std=c++20 -O2 -pthread -o "$WORK/floor" "$ROOT/bench/floor.cpp"
  PELORIN_PORT=$(free_port)
  local threads
  threads=$(taskset -c "$CPU_SERVICE" nproc)
  pin "$CPU_SERVICE" "$WORK/floor" "$PELORIN_PORT" "$peer_port" "$threads" "$WORK/event.json" \
    2>"$WORK/pelorin.log" >/dev/null &
  PELORIN_PID=$!
  PIDS+=($PELORIN_PID)
  wait_port "$PELORIN_PORT"
}

# The forwards pelorin has counted so far.
forwards() {
  curl -s "http://127.0.0.1:$PELORIN_PORT/metrics" | sed -n 's/^vok_forwards{result="total"} //p'
}

start_devhomeserver() {
  DEV_PORT=$(free_port)
  pin "$CPU_PEER" "$BUILD/pelorin-devhomeserver" --port "$DEV_PORT" --user bench \
    --password bench-password --quiet "$@" >/dev/null 2>&1 &
  PIDS+=($!)
  wait_port "$DEV_PORT"
}

# The worked-example alert, and the event pelorin makes of it. BENCH_BODY=group posts the
# Grafana 9+ group fixture instead (2.7 KB), each request under a group key of its own, so that
# every forward posts a group's root (the first-post path); BENCH_BODY=group-update posts it
# under one key, its second alert firing and resolved in turn, so that every forward after the
# first edits the root and replies in its thread (the update path: two homeserver posts).
write_bodies() {
  cat > "$WORK/alert.json" <<'JSON'
{"state":"alerting","ruleName":"CPU load","ruleUrl":"/d/x1/servers?orgId=1&panelId=2","message":"Load > 90% on web-1 & web-2","orgId":1,"dashboardId":12,"panelId":3,"ruleId":7,"evalMatches":[{"value":93.45678,"metric":"web-1"},{"value":91.2,"metric":"web-2"}]}
JSON
  local per_request=""
  case "${BENCH_BODY:-legacy}" in
    legacy) ;;
    group|group-update)
      tr -d '\n' < "$ROOT/tests/fixtures/grafana-group-firing.json" > "$WORK/alert.json"
      if [ "$BENCH_BODY" = group ]; then
        per_request='n = n + 1; return wrk.format(nil, nil, nil, (body:gsub([["groupKey": *"]], [["groupKey":"b]] .. n .. "-", 1)))'
      else
        per_request='n = n + 1; local b = body; if n % 2 == 0 then b = b:gsub([["status": *"firing"(, *"labels": *{[^}]*"host": *"db%-3")]], [["status":"resolved"%1]], 1) end; return wrk.format(nil, nil, nil, b)'
      fi ;;
    *) echo "BENCH_BODY is legacy, group or group-update" >&2; exit 1 ;;
  esac
  cat > "$WORK/event.json" <<'JSON'
{"msgtype":"m.text","body":"💔 ALERT Rule: CPU load | Load &gt; 90% on web-1 &amp; web-2 web-1: 93.457web-2: 91.200","format":"org.matrix.custom.html","formatted_body":"💔 \u003cb\u003eALERT\u003c/b\u003e\u003cp\u003eRule: \u003ca href=\"/d/x1/servers?orgId=1\u0026amp;panelId=2\"\u003eCPU load\u003c/a\u003e | Load \u0026gt; 90% on web-1 \u0026amp; web-2\u003c/p\u003e\u003cul\u003e\u003cli\u003e\u003cb\u003eweb-1\u003c/b\u003e: 93.457\u003c/li\u003e\u003cli\u003e\u003cb\u003eweb-2\u003c/b\u003e: 91.200\u003c/li\u003e\u003c/ul\u003e"}
JSON
  for kind in alert event; do
    local method=POST; [ "$kind" = event ] && method=PUT
    cat > "$WORK/$kind.lua" <<LUA
local f = io.open("$WORK/$kind.json", "rb"); local body = f:read("*a"); f:close()
wrk.method = "$method"; wrk.body = body
local n = 0
$( [ "$kind" = alert ] && [ -n "$per_request" ] && printf 'request = function() %s end' "$per_request" )
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-token"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.1f %.1f %.1f %d %d\\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
  done
  cat > "$WORK/get.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.1f %.1f %.1f %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
}

# wrk_run <connections> <seconds> <script> <url>: prints "req/s p50_us p99_us status_errors socket_errors"
wrk_run() {
  local c=$1 d=$2 script=$3 url=$4 threads=$WRK_THREADS
  [ "$threads" -gt "$c" ] && threads=$c
  pin "$CPU_WRK" wrk -t "$threads" -c "$c" -d "${d}s" -s "$script" "$url" 2>&1 | sed -n 's/^RESULT //p'
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
