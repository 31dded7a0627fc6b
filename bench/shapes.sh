#!/usr/bin/env bash
# Peak memory of one forward request by the shape of its body: for each shape at two sizes, a
# fresh pelorin (nginx as the homeserver) gets one request of B bytes, and the growth of its
# peak resident memory (VmHWM, after the answer less at ready) is printed beside the bound the
# service aims at, 4 x B + 2 MiB.   bench/shapes.sh [size in MiB ...] (default 1 8)
source "$(dirname "$0")/lib.sh"
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(1 8)
build_release; start_nginx
echo "shapes: $(date -u +%FT%TZ), $CORES cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %8s %12s %12s %8s %7s\n' shape body_MiB growth_MiB bound_MiB x_body status
for mib in "${sizes[@]}"; do
  for shape in empty-alerts nested-arrays many-alerts long-text legacy-matches; do
    start_pelorin "http://127.0.0.1:$NGINX_PORT"
    python3 - "$PELORIN_PID" "$PELORIN_PORT" "$shape" "$mib" <<'PY'
import socket, sys
pid, port, shape, mib = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
size = int(mib * (1 << 20))

def fill(head, item, tail):
    n = max(0, (size - len(head) - len(tail)) // (len(item) + 1))
    return head + ",".join([item] * n) + tail

group = '{"status":"firing","groupKey":"k","alerts":['
if shape == "empty-alerts":
    body = fill(group, "{}", "]}")
elif shape == "nested-arrays":
    body = fill('{"state":"alerting","ruleId":1,"junk":[', "[[]]", "]}")
elif shape == "many-alerts":
    body = fill(group, '{"status":"firing","labels":{"alertname":"a","host":"h"}}', "]}")
elif shape == "long-text":
    body = '{"state":"alerting","ruleId":1,"message":"' + "m" * (size - 45) + '"}'
else:
    body = fill('{"state":"alerting","ruleId":1,"evalMatches":[', '{"value":1}', "]}")
data = body.encode()

def hwm():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
before = hwm()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /api/v0/forward?roomId=%%21shapes:x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
answer = b""
while b"\r\n\r\n" not in answer:
    chunk = s.recv(65536)
    if not chunk:
        break
    answer += chunk
status = answer.split(b" ", 2)[1].decode() if answer else "none"
growth = (hwm() - before) / 1024
bound = 4 * len(data) / (1 << 20) + 2
print(f"{shape:<28} {len(data) / (1 << 20):8.1f} {growth:12.1f} {bound:12.1f} {growth * (1 << 20) / len(data):8.1f} {status:>7}")
PY
    kill -INT "$PELORIN_PID"; wait "$PELORIN_PID" 2>/dev/null || true
  done
done
