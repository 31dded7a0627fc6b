#!/usr/bin/env bash
# A slow homeserver: the development homeserver answers posts after 200 ms; 256 forwards at once.
# Shows the effective concurrency (256 means one task per connection really holds) and the
# /metrics latency while every forward waits.   bench/slow.sh
source "$(dirname "$0")/lib.sh"
build_release; write_bodies
start_devhomeserver --post-delay-ms 200
start_pelorin "http://127.0.0.1:$DEV_PORT"
echo "slow homeserver: $(date -u +%FT%TZ), $CORES cores"
python3 - "$PELORIN_PORT" "$WORK/alert.json" <<'PY'
import socket, sys, time, threading
port, body = int(sys.argv[1]), open(sys.argv[2], "rb").read()
req = (b"POST /api/v0/forward?roomId=%21slow:x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
       str(len(body)).encode() + b"\r\n\r\n" + body)
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(256)]
for s in socks: s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
probe = socket.create_connection(("127.0.0.1", port))
probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
# Round 1 opens the homeserver connections; round 2 is the one measured.
for rnd in (1, 2):
    latencies, stop = [], threading.Event()
    def prober():
        while not stop.is_set():
            t = time.monotonic()
            probe.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while not data.endswith(b'state="total"} ' + data.split(b'state="total"} ')[-1].split(b"\n")[0] + b"\n") or b'state="total"}' not in data:
                data += probe.recv(4096)
            latencies.append(time.monotonic() - t)
    start = time.monotonic()
    for s in socks: s.sendall(req)
    th = threading.Thread(target=prober); th.start()
    for s in socks:
        data = b""
        while b"\r\n\r\nOK" not in data: data += s.recv(4096)
    took = time.monotonic() - start
    stop.set(); th.join()
    latencies.sort()
    p50 = latencies[len(latencies)//2] * 1e6
    p99 = latencies[min(len(latencies)-1, int(len(latencies)*0.99))] * 1e6
    print(f"round {rnd}: 256 forwards took {took*1000:.0f} ms: effective concurrency {256*0.2/took:.0f} of 256;"
          f" /metrics while they wait: {len(latencies)} requests, p50 {p50:.0f} us, p99 {p99:.0f} us")
PY
echo "homeserver max in flight: $(curl -s "http://127.0.0.1:$DEV_PORT/_dev/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["max_in_flight"])')"
