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
  for shape in empty-alerts nested-arrays many-alerts long-text legacy-matches wide-alerts \
      hidden-labels bad-utf8-summary bad-utf8-message bad-utf8-texts bad-utf8-start bad-utf8-names \
      fingerprints; do
    start_pelorin "http://127.0.0.1:$NGINX_PORT"
    python3 - "$PELORIN_PID" "$PELORIN_PORT" "$shape" "$mib" <<'PY'
import socket, sys
pid, port, shape, mib = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
size = int(mib * (1 << 20))

def fill(head, item, tail):
    # Items made by item(i) while the body stays within size, then blanks up to it.
    head, tail = head.encode(), tail.encode()
    parts, n = [head], len(head) + len(tail)
    i = 0
    while True:
        x = (b"," if i else b"") + item(i)
        if n + len(x) > size:
            break
        parts.append(x)
        n += len(x)
        i += 1
    parts.append(b" " * (size - n))
    parts.append(tail)
    return b"".join(parts)

def long_text(head, fill_byte, tail):
    return head.encode() + fill_byte * (size - len(head) - len(tail)) + tail.encode()

group = '{"status":"firing","groupKey":"k","alerts":['
legacy = '{"state":"alerting","ruleId":1,'
start = b'"startsAt":"2026-12-21T06:24:00Z"'
if shape == "empty-alerts":
    data = fill(group, lambda i: b"{}", "]}")
elif shape == "nested-arrays":
    data = fill(legacy + '"junk":[', lambda i: b"[[]]", "]}")
elif shape == "many-alerts":
    data = fill(group, lambda i: b'{"status":"firing","labels":{"alertname":"a","host":"h"}}', "]}")
elif shape == "long-text":
    data = long_text(legacy + '"message":"', b"m", '"}')
elif shape == "legacy-matches":
    data = fill(legacy + '"evalMatches":[', lambda i: b'{"value":1}', "]}")
elif shape == "wide-alerts":  # distinct alerts of 300 labels, some 3.3 KB each
    labels = b"".join(b',"l%d":"v"' % l for l in range(300))
    data = fill(group, lambda i: b'{"status":"firing",' + start + b',"labels":{"alertname":"a","host":"h%d"' % i + labels + b"}}", "]}")
elif shape == "hidden-labels":  # distinct alerts whose labels are all hidden, up to the map's cap
    labels = b"".join(b',"__%d":""' % l for l in range(700))
    data = fill(group, lambda i: b'{"status":"firing","labels":{"alertname":"a","__host":"h%d"' % i + labels + b"}}", "]}")
elif shape == "bad-utf8-summary":
    data = long_text(group + '{"status":"firing","annotations":{"summary":"', b"\xff", '"}}]}')
elif shape == "bad-utf8-message":
    data = long_text(legacy + '"message":"', b"\xff", '"}')
elif shape == "bad-utf8-texts":
    bad = b"\xfe" * 64
    data = fill(group, lambda i: b'{"status":"firing","fingerprint":"%d' % i + bad + b'","startsAt":"' + bad +
                b'","generatorURL":"' + bad + b'","labels":{"alertname":"' + bad + b'","host":"%d' % i + bad + b'"}}', "]}")
elif shape == "bad-utf8-start":
    data = fill(group, lambda i: b'{"labels":{"h":"%d"},"startsAt":"' % i + b"\xfd" * 200 + b'"}', "]}")
elif shape == "bad-utf8-names":
    data = fill(group, lambda i: b'{"status":"firing","labels":{"alertname":"%d' % i + b"\xfc" * 330 + b'"}}', "]}")
else:  # fingerprints: distinct alerts of a fingerprint only
    data = fill(group, lambda i: b'{"fingerprint":"%d"}' % i, "]}")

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
