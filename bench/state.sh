#!/usr/bin/env bash
# Forward throughput with each store of the sent-message table, in one run: wrk POSTs the
# worked-example alert at 16 connections (BENCH_CONNS) to four pelorins against nginx as a fast
# homeserver: the in-memory table; a SQLite file (synchronous=NORMAL, the default: each commit
# written to the file before the answer); the same with ?synchronous=full (also synced); a
# PostgreSQL server that this script starts (fsync on, synchronous_commit on, as shipped). Every
# forward files its message, so each one writes the store. The four alternate in BENCH_ROUNDS
# rounds (default 3); the summary gives, per store, the median round by its ratio against the
# in-memory store of the same round. An untimed run of each comes first. Each store runs twice
# per round: "repeated" posts the one alert (every forward files the same key), "distinct" gives
# every request a rule of its own (every forward files a new key).
#   bench/state.sh [seconds per run]
source "$(dirname "$0")/lib.sh"
secs=${1:-5}
rounds=${BENCH_ROUNDS:-3}
conns=${BENCH_CONNS:-16}
build_release; write_bodies; start_nginx
# The alert with a rule of its own per request: each wrk thread numbers its requests from its own
# base, so that no two requests of a run (or of two runs) share a key.
cat > "$WORK/distinct.lua" <<LUA
local f = io.open("$WORK/alert.json", "rb"); local body = f:read("*a"); f:close()
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local threads = 0
setup = function(thread) threads = threads + 1; thread:set("base", (os.time() % 100000) * 1000000000 + threads * 10000000) end
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, (body:gsub('"ruleId":7', '"ruleId":' .. string.format("%d", base + n))))
end
$(sed -n '/^done = function/,/^end/p' "$WORK/alert.lua")
LUA
KEYS="repeated distinct"
script() { [ "$1" = distinct ] && echo "$WORK/distinct.lua" || echo "$WORK/alert.lua"; }

# The PostgreSQL server, on a CPU of its own where there is one, run by an unprivileged user
# when this runs as root.
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$PG_BIN/initdb" ] || { echo "PostgreSQL server programs not found: scripts/setup.sh --test" >&2; exit 1; }
CPU_DB=$CPU_PEER; [ "$CORES" -ge 6 ] && CPU_DB=$(cpus 5 1)
as_owner=()
mkdir -p "$WORK/pg"
if [ "$(id -u)" -eq 0 ]; then
  as_owner=(runuser -u nobody --)
  chmod 711 "$WORK"; chown nobody "$WORK/pg"
fi
echo bench-password > "$WORK/pg/password"
"${as_owner[@]}" "$PG_BIN/initdb" -D "$WORK/pg/data" -U bench --pwfile="$WORK/pg/password" \
  -A scram-sha-256 --locale=C -E UTF8 >/dev/null
PG_PORT=$(free_port)
pg_stop() { "${as_owner[@]}" "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m fast -w stop >/dev/null 2>&1 || true; }
trap 'pg_stop; cleanup' EXIT
taskset -c "$CPU_DB" "${as_owner[@]}" "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/log" -w \
  -o "-p $PG_PORT -k $WORK/pg -c listen_addresses=127.0.0.1" start >/dev/null

declare -A PORT
KINDS=${BENCH_KINDS:-memory sqlite sqlite-full postgres}  # memory first: the others are measured against it
# Above what the runs file with distinct keys, so that no store drops (and logs) entries.
export VOK_STATE_MAX_ENTRIES=${VOK_STATE_MAX_ENTRIES:-2000000}
for kind in $KINDS; do
  case $kind in
    memory) export VOK_STATE_URL= ;;
    sqlite) export VOK_STATE_URL=$WORK/state.db ;;
    sqlite-full) export VOK_STATE_URL="sqlite:$WORK/full.db?synchronous=full" ;;
    postgres) export VOK_STATE_URL=postgres://bench:bench-password@127.0.0.1:$PG_PORT/postgres ;;
  esac
  start_pelorin "http://127.0.0.1:$NGINX_PORT"
  mv "$WORK/pelorin.log" "$WORK/pelorin-$kind.log"  # pelorin keeps writing to it
  PORT[$kind]=$PELORIN_PORT
done
unset VOK_STATE_URL

# One untimed run each first: a new PostgreSQL cluster creates (and syncs) a WAL segment every
# 16 MB of writes, where a running one recycles old segments after a checkpoint.
for kind in $KINDS; do
  for keys in $KEYS; do
    wrk_run "$conns" "$secs" "$(script "$keys")" "http://127.0.0.1:${PORT[$kind]}/api/v0/forward?roomId=%21bench:localhost" >/dev/null
  done
done
PGPASSWORD=bench-password "$PG_BIN/psql" -h 127.0.0.1 -p "$PG_PORT" -U bench -d postgres -qc CHECKPOINT

echo "state: $(date -u +%FT%TZ), $CORES cores, wrk on $CPU_WRK, pelorin on $CPU_SERVICE, nginx on $CPU_PEER, PostgreSQL on $CPU_DB, $conns connections, ${secs}s per run, $rounds rounds"
printf '%-6s %-9s %-12s %10s %10s %10s\n' round keys store req/s p50us p99us
for keys in $KEYS; do : > "$WORK/rows-$keys"; done
for r in $(seq 1 "$rounds"); do
  for keys in $KEYS; do
    line="$r"
    for kind in $KINDS; do
      read -r rps p50 p99 se ke <<<"$(wrk_run "$conns" "$secs" "$(script "$keys")" "http://127.0.0.1:${PORT[$kind]}/api/v0/forward?roomId=%21bench:localhost")"
      printf '%-6s %-9s %-12s %10s %10s %10s\n' "$r" "$keys" "$kind" "$rps" "$p50" "$p99"
      [ "$se$ke" = "00" ] || echo "  ($kind errors: status $se, socket $ke)"
      line="$line $rps $p50 $p99"
    done
    echo "$line" >> "$WORK/rows-$keys"
  done
done
echo "median round per store (by its ratio against memory in the same round):"
for keys in $KEYS; do
python3 - "$WORK/rows-$keys" "$keys" $KINDS <<'PY'
import sys
keys, kinds = sys.argv[2], sys.argv[3:]
rows = [[float(x) for x in line.split()[1:]] for line in open(sys.argv[1])]
print(f"{'keys':<9} {'store':<12} {'req/s':>10} {'p50us':>8} {'p99us':>8} {'memory req/s':>13} {'ratio':>6}  per round")
for i, kind in enumerate(kinds[1:], start=1):
    r = sorted(rows, key=lambda r: r[3 * i] / r[0])[len(rows) // 2]
    each = ", ".join(f"{x[3 * i] / x[0]:.2f}" for x in rows)
    print(f"{keys:<9} {kind:<12} {r[3 * i]:10.1f} {r[3 * i + 1]:8.0f} {r[3 * i + 2]:8.0f} {r[0]:13.1f} {r[3 * i] / r[0]:6.2f}  {each}")
PY
done
for kind in ${KINDS#memory}; do
  grep -v -e 'alert received' -e '^.\{20\}\(starting\|resolve mode\|webserver\|ready\)' "$WORK/pelorin-$kind.log" | sed "s/^/  $kind log: /" | head -5 || true
done
