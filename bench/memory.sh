#!/usr/bin/env bash
# Private memory (RssAnon) and VmRSS of pelorin: idle, after 100,000 forwards of one rule, and
# with 1,000 idle keep-alive connections.   bench/memory.sh
source "$(dirname "$0")/lib.sh"
build_release; write_bodies; start_nginx
start_pelorin "http://127.0.0.1:$NGINX_PORT"
mem() { awk '/^(RssAnon|VmRSS):/ {printf "%s %s kB  ", $1, $2}' "/proc/$PELORIN_PID/status"; echo; }
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$PELORIN_PID/status"; }
echo "memory: $(date -u +%FT%TZ), $CORES cores"
sleep 0.5
idle=$(anon); echo "idle:                        $(mem)"
pin "$CPU_WRK" wrk -t 2 -c 16 -d 60s -s "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT/api/v0/forward?roomId=%21m:x" \
  >/dev/null 2>&1 &
WRK=$!
# Stop once 100,000 forwards have been counted.
while :; do
  n=$(forwards)
  python3 -c "import sys; sys.exit(0 if float('$n') >= 100000 else 1)" && break
  sleep 0.2
done
kill "$WRK"; wait "$WRK" 2>/dev/null || true
sleep 0.5
after=$(anon); echo "after $n forwards:   $(mem)  (+$((after - idle)) kB)"
python3 - "$PELORIN_PORT" <<'PY' &
import socket, sys, time
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
time.sleep(4)
PY
PY_PID=$!
sleep 2.5
with=$(anon); echo "with 1,000 idle connections: $(mem)  ($(( (with - after) * 1024 / 1000 )) bytes each)"
wait "$PY_PID"
