#!/usr/bin/env bash
# The work one forward costs, in figures that do not move with the machine's load: user-space
# instructions per forward (pelorin under callgrind, split by library), and system calls per
# forward (strace on a normal run; and, where perf may read the kernel's syscall tracepoints, the
# same counted without strace, whose slowing of pelorin changes what a read finds). Both at one
# connection, with nginx as the homeserver; perf counts them again under load (see below).
#   bench/cost.sh [seconds]      (BENCH_CALLGRIND_OUT=<file> keeps the callgrind profile)
source "$(dirname "$0")/lib.sh"
secs=${1:-4}
build_release; write_bodies; start_nginx
URL_PATH="/api/v0/forward?roomId=%21bench:localhost"

# pelorin under callgrind: counters zeroed after a warm-up, dumped after the measured run.
PELORIN_WRAP=(valgrind --tool=callgrind "--callgrind-out-file=$WORK/cg.out")
start_pelorin "http://127.0.0.1:$NGINX_PORT"
PELORIN_WRAP=()
CG_PID=$PELORIN_PID
wrk_run 1 2 "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT$URL_PATH" >/dev/null
n0=$(forwards)
callgrind_control -z "$CG_PID" >/dev/null 2>&1
wrk_run 1 "$secs" "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT$URL_PATH" >/dev/null
n1=$(forwards)
callgrind_control -d "$CG_PID" >/dev/null 2>&1
kill -INT "$CG_PID"
for _ in $(seq 1 100); do [ -s "$WORK/cg.out.1" ] && break; sleep 0.1; done
n=$((n1 - n0))
# BENCH_CALLGRIND_OUT=<file> keeps the profile, for callgrind_annotate.
[ -z "${BENCH_CALLGRIND_OUT:-}" ] || cp "$WORK/cg.out.1" "$BENCH_CALLGRIND_OUT"
echo "cost: $(date -u +%FT%TZ), $CORES cores, one connection"
echo "user-space instructions per forward (callgrind, $n forwards):"
callgrind_annotate --inclusive=no --threshold=100 "$WORK/cg.out.1" 2>/dev/null | python3 -c '
import re, sys, collections
n = int(sys.argv[1])
lib = collections.Counter()
program = 0
for line in sys.stdin:
    m = re.match(r"\s*([0-9,]+) \(\s*[0-9.]+%\)\s+(.*)\[(.*)\]\s*$", line)
    t = re.match(r"\s*([0-9,]+) .*PROGRAM TOTALS", line)
    if t:
        program = int(t.group(1).replace(",", ""))
    if not m:
        continue
    count = int(m.group(1).replace(",", ""))
    if count > program / 2:
        continue  # thread entry frames, listed with the whole total
    fn, obj = m.group(2), m.group(3).split("/")[-1]
    if obj == "pelorin":
        obj = "pelorin (own code, Asio, Beast)"
    elif obj.startswith("libcurl"):
        obj = "libcurl"
    elif obj.startswith("libc.so"):
        obj = "libc (malloc, memcpy, ...)"
    else:
        obj = "other"
    lib[obj] += count
total = sum(lib.values())
print(f"  total {total / n:9.0f}")
for name, count in lib.most_common():
    print(f"  {name:32s} {count / n:9.0f}  {100 * count / total:4.1f} %")
' "$n"
# libcurl's share with the libc work it calls, the callbacks into pelorin aside (small).
callgrind_annotate --inclusive=yes --threshold=100 "$WORK/cg.out.1" 2>/dev/null | python3 -c '
import re, sys
n = int(sys.argv[1])
entry = ("curl_multi_socket_action", "curl_multi_add_handle", "curl_multi_remove_handle",
         "curl_easy_setopt", "curl_slist_append", "curl_slist_free_all", "curl_easy_getinfo",
         "curl_multi_info_read", "curl_easy_send", "curl_easy_recv")
inside = 0
for line in sys.stdin:
    m = re.match(r"\s*([0-9,]+) \(\s*[0-9.]+%\)\s+\?\?\?:(\w+) \[.*libcurl", line)
    if m and m.group(2) in entry:
        inside += int(m.group(1).replace(",", ""))
print("  {:32s} {:9.0f}  (libcurl with the libc work it calls)".format("of which inside libcurl calls", inside / n))
' "$n"

# System calls of a normal run, counted by strace over the measured run.
start_pelorin "http://127.0.0.1:$NGINX_PORT"
wrk_run 1 1 "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT$URL_PATH" >/dev/null
n0=$(forwards)
strace -f -c -o "$WORK/strace.out" -p "$PELORIN_PID" 2>/dev/null &
STRACE_PID=$!
sleep 0.5
wrk_run 1 "$secs" "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT$URL_PATH" >/dev/null
n1=$(forwards)
kill -INT "$STRACE_PID"; wait "$STRACE_PID" 2>/dev/null || true
n=$((n1 - n0))
echo "system calls per forward (strace, $n forwards):"
python3 - "$WORK/strace.out" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
calls = {}
for line in open(path):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
        calls[parts[-1]] = int(parts[3])
shown = {k: v / n for k, v in calls.items() if v / n >= 0.05}
print(f"  total {sum(shown.values()):.1f}: " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(shown.items(), key=lambda kv: -kv[1])))
PY

# The same without strace: perf counts the kernel's syscall tracepoints (root, or
# kernel.perf_event_paranoid at most 1).
if perf stat -e raw_syscalls:sys_enter -o /dev/null true 2>/dev/null; then
  kinds="recvfrom read sendto sendmsg write epoll_wait epoll_ctl poll"
  events=raw_syscalls:sys_enter
  for k in $kinds; do events+=",syscalls:sys_enter_$k"; done
  # At one connection, then under load (BENCH_LOAD_CONNS, default 128), where a busy loop
  # shares work between requests: there the counts depend on how busy the loops are.
  for conns in 1 "${BENCH_LOAD_CONNS:-128}"; do
    n0=$(forwards)
    perf stat -e "$events" -p "$PELORIN_PID" -o "$WORK/perf.out" -- sleep "$((secs + 1))" &
    PERF_PID=$!
    sleep 0.5
    wrk_run "$conns" "$secs" "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT$URL_PATH" >/dev/null
    wait "$PERF_PID" || true
    n1=$(forwards)
    n=$((n1 - n0))
    echo "system calls per forward (perf, no strace, $conns connection(s), $n forwards):"
    python3 - "$WORK/perf.out" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
total, calls = 0, {}
for line in open(path):
    parts = line.split()
    if len(parts) >= 2 and parts[1].startswith(("raw_syscalls:", "syscalls:")):
        count = int(parts[0].replace(",", ""))
        if parts[1] == "raw_syscalls:sys_enter":
            total = count
        else:
            calls[parts[1].split("sys_enter_")[1]] = count
shown = {k: v / n for k, v in calls.items() if v / n >= 0.05}
print(f"  total {total / n:.1f}: " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(shown.items(), key=lambda kv: -kv[1])))
PY
  done
fi
