#!/usr/bin/env bash
# Where the time of one forward goes at one connection: the kernel's system-call tracepoints,
# recorded machine-wide by perf while wrk forwards through pelorin (BENCH_FLOOR=1: the floor
# relay) to nginx, split into the stages of a forward, each a median over the traced forwards.
# The relay's own work is what it does between a socket becoming readable and its send; the
# rest is the peers and the wake-ups between them.   bench/stages.sh [seconds]
# Needs perf with the tracepoints machine-wide (root, or kernel.perf_event_paranoid -1).
# Tracing adds about a microsecond to every system call, so compare runs of one script, the
# relay and the floor in the same minutes, not these figures with forward.sh's.
source "$(dirname "$0")/lib.sh"
secs=${1:-1.5}
events=raw_syscalls:sys_enter,raw_syscalls:sys_exit
if ! command -v perf >/dev/null; then
  echo "stages: needs perf (Debian: linux-perf; scripts/setup.sh --test installs it)" >&2
  exit 1
fi
if ! perf record -a -e "$events" -o /dev/null -- true >/dev/null 2>&1; then
  echo "stages: perf cannot record the system-call tracepoints machine-wide here (root, or kernel.perf_event_paranoid -1)" >&2
  exit 1
fi
build_release; write_bodies; start_nginx
if [ -n "${BENCH_FLOOR:-}" ]; then start_floor "$NGINX_PORT"; relay=floor; else start_pelorin "http://127.0.0.1:$NGINX_PORT"; relay=pelorin; fi
URL="http://127.0.0.1:$PELORIN_PORT/api/v0/forward?roomId=%21bench:localhost"
wrk_run 1 1 "$WORK/alert.lua" "$URL" >/dev/null
wrk_secs=$(python3 -c "import math; print(math.ceil($secs) + 2)")
wrk_run 1 "$wrk_secs" "$WORK/alert.lua" "$URL" >/dev/null &
WRK_PID=$!
sleep 0.5
perf record -a -e "$events" -o "$WORK/stages.data" -- sleep "$secs" >/dev/null 2>&1
wait "$WRK_PID" || true
echo "stages${BENCH_FLOOR:+ (floor relay)}: $(date -u +%FT%TZ), $CORES cores, load $(cut -d' ' -f1-3 /proc/loadavg), wrk on $CPU_WRK, $relay on $CPU_SERVICE, nginx on $CPU_PEER, one connection, ${secs}s traced"
cat > "$WORK/stages.py" <<'PY'
import re, statistics, sys
from collections import Counter, defaultdict

relay = sys.argv[1]
PEER_SENDS = {"1", "20", "44", "46"}  # write, writev, sendto, sendmsg
RELAY_SENDS = {"44", "46"}            # the relay's log lines go out with write
WAIT = "232"                          # epoll_wait
line = re.compile(r"\s*(.+?)\s+(\d+)\s+([\d.]+):\s+(\S+):\s+(.*)")
events = []
for text in sys.stdin:
    m = line.match(text)
    if not m:
        continue
    comm, tid, t, kind, rest = m.groups()
    nr = rest.split()[1] if kind.startswith("raw_syscalls") else None
    events.append((comm, int(tid), float(t) * 1e6, kind, nr))

# The relay's forwarding thread: the one of its threads that sends the most.
counts = Counter(tid for comm, tid, _, kind, nr in events
                 if comm == relay and kind == "raw_syscalls:sys_enter" and nr in RELAY_SENDS)
if not counts:
    sys.exit("stages: no send of the relay was traced")
thread = counts.most_common(1)[0][0]

stage = defaultdict(list)
last_send = {}        # peer comm -> time its last send began
send_began = None     # the relay's send in progress: (time, what)
readable = None       # (time the relay's wait returned, which peer's send woke it)
put_at = None         # time the relay's PUT began, until nginx's wait returns
nginx_readable = None
for comm, tid, t, kind, nr in events:
    enter = kind == "raw_syscalls:sys_enter"
    leave = kind == "raw_syscalls:sys_exit"
    if comm in ("wrk", "nginx") and enter and nr in PEER_SENDS:
        last_send[comm] = t
        if comm == "nginx" and nginx_readable is not None:
            stage["homeserver: readable -> answer sent"].append(t - nginx_readable)
            nginx_readable = None
    if comm == "nginx" and leave and nr == WAIT and put_at is not None:
        stage["PUT sent -> homeserver readable"].append(t - put_at)
        put_at, nginx_readable = None, t
    if tid != thread:
        continue
    if leave and nr == WAIT:
        woke = [(t - s, peer) for peer, s in last_send.items() if s < t]
        if woke:
            gap, peer = min(woke)
            readable = (t, peer)
            stage["request sent -> relay readable" if peer == "wrk"
                  else "answer sent -> relay readable"].append(gap)
    elif enter and nr in RELAY_SENDS and readable is not None:
        what = "PUT" if readable[1] == "wrk" else "response"
        stage["request readable -> PUT sent" if what == "PUT"
              else "answer readable -> response sent"].append(t - readable[0])
        send_began, readable = (t, what), None
        if what == "PUT":
            put_at = t
    elif leave and nr in RELAY_SENDS and send_began is not None:
        stage[f"{send_began[1]}: the send call"].append(t - send_began[0])
        send_began = None

order = ["request sent -> relay readable", "request readable -> PUT sent", "PUT: the send call",
         "PUT sent -> homeserver readable", "homeserver: readable -> answer sent",
         "answer sent -> relay readable", "answer readable -> response sent",
         "response: the send call"]
n = len(stage["request readable -> PUT sent"])
print(f"{'stage (microseconds)':38s} {'p25':>6s} {'p50':>6s} {'p75':>6s}   ({n} forwards)")
for name in order:
    xs = stage.get(name, [])
    if len(xs) < 4:
        print(f"  {name:36s} {'-':>6s}")
        continue
    q = statistics.quantiles(xs, n=4)
    print(f"  {name:36s} {q[0]:6.0f} {q[1]:6.0f} {q[2]:6.0f}")
own = [statistics.median(stage[k]) for k in ("request readable -> PUT sent", "answer readable -> response sent") if len(stage.get(k, [])) >= 4]
if len(own) == 2:
    print(f"  the relay's own work on the path (the two medians): {own[0] + own[1]:.0f}")
PY
perf script -i "$WORK/stages.data" -F comm,tid,time,event,trace 2>/dev/null | python3 "$WORK/stages.py" "$relay"
