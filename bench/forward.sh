#!/usr/bin/env bash
# Forward throughput and latency against the limit of one HTTP exchange: wrk POSTs the
# worked-example alert to pelorin while nginx plays a fast homeserver; in the same run wrk PUTs
# the equivalent event straight to nginx ("direct").   bench/forward.sh [seconds per run]
# The machine's speed drifts within seconds, so service and direct alternate in BENCH_ROUNDS
# rounds (default 3) at each connection count, and the summary row is the median round (by
# ratio). Beside the rates: CPU microseconds per request (user + system time from /proc, over
# the run, divided by the requests made) of pelorin per forward, and of nginx per PUT in the
# direct run; cpu_ratio is the one over the other. BENCH_SPLIT=equal gives wrk, pelorin and
# nginx the same number of CPUs each (see lib.sh).
source "$(dirname "$0")/lib.sh"
secs=${1:-5}
rounds=${BENCH_ROUNDS:-3}
build_release; write_bodies; start_nginx
# BENCH_FLOOR=1 runs the floor relay (bench/floor.cpp) in pelorin's place: what any relay of
# this design pays on this machine for the two exchanges alone.
if [ -n "${BENCH_FLOOR:-}" ]; then start_floor "$NGINX_PORT"; else start_pelorin "http://127.0.0.1:$NGINX_PORT"; fi
echo "forward${BENCH_FLOOR:+ (floor relay)}: $(date -u +%FT%TZ), $CORES cores, load $(cut -d' ' -f1-3 /proc/loadavg), wrk on $CPU_WRK, pelorin on $CPU_SERVICE, nginx on $CPU_PEER, ${secs}s per run, $rounds rounds"
header() { printf '%-8s %12s %10s %10s %12s %10s %10s %8s %9s %10s %10s %9s\n' "$1" svc_req/s svc_p50us svc_p99us direct_req/s dir_p50us dir_p99us ratio p99ratio svc_cpuus dir_cpuus cpu_ratio; }
row() { printf '%-8s %12s %10s %10s %12s %10s %10s %8s %9s %10s %10s %9s\n' "$@"; }
# cpu_per_request <ticks before> <ticks after> <req/s>: CPU microseconds per request of the run.
cpu_per_request() {
  python3 -c "import sys; t0,t1,r,s,hz=map(float,sys.argv[1:]); print(f'{(t1-t0)*1e6/hz/(r*s):.1f}' if r else 'n/a')" "$1" "$2" "$3" "$secs" "$CLK_TCK"
}
header round
: > "$WORK/rows"
for c in ${BENCH_CONNS:-1 16 128}; do
  for r in $(seq 1 "$rounds"); do
    p0=$(cpu_ticks "$PELORIN_PID")
    read -r s_rps s_p50 s_p99 s_se s_ke <<<"$(wrk_run "$c" "$secs" "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT/api/v0/forward?roomId=%21bench:localhost")"
    p1=$(cpu_ticks "$PELORIN_PID"); n0=$(cpu_ticks "$NGINX_PID")
    read -r d_rps d_p50 d_p99 d_se d_ke <<<"$(wrk_run "$c" "$secs" "$WORK/event.lua" "http://127.0.0.1:$NGINX_PORT/_matrix/client/r0/rooms/%21bench:localhost/send/m.room.message/t1")"
    n1=$(cpu_ticks "$NGINX_PID")
    s_cpu=$(cpu_per_request "$p0" "$p1" "$s_rps"); d_cpu=$(cpu_per_request "$n0" "$n1" "$d_rps")
    row "$c/$r" "$s_rps" "$s_p50" "$s_p99" "$d_rps" "$d_p50" "$d_p99" "$(ratio "$s_rps" "$d_rps")" "$(ratio "$s_p99" "$d_p99")" "$s_cpu" "$d_cpu" "$(ratio "$s_cpu" "$d_cpu")"
    echo "$c $s_rps $s_p50 $s_p99 $d_rps $d_p50 $d_p99 $s_cpu $d_cpu" >> "$WORK/rows"
    [ "$s_se$s_ke" = "00" ] || echo "  (service errors: status $s_se, socket $s_ke)"
  done
done
echo "median round:"
header conns
python3 - "$WORK/rows" <<'PY'
import sys, collections
by_conns = collections.OrderedDict()
for line in open(sys.argv[1]):
    c, *v = line.split()
    by_conns.setdefault(c, []).append([float(x) for x in v])
for c, runs in by_conns.items():
    runs.sort(key=lambda r: r[0] / r[3])
    s_rps, s_p50, s_p99, d_rps, d_p50, d_p99, s_cpu, d_cpu = runs[len(runs) // 2]
    print(f"{c:<8} {s_rps:12.1f} {s_p50:10.1f} {s_p99:10.1f} {d_rps:12.1f} {d_p50:10.1f} {d_p99:10.1f} "
          f"{s_rps / d_rps:8.2f} {s_p99 / d_p99:9.2f} {s_cpu:10.1f} {d_cpu:10.1f} {s_cpu / d_cpu:9.2f}")
    cpu = sorted(r[6] / r[7] for r in runs)
    print(f"{'':8} cpu_ratio over the rounds: median {cpu[len(cpu) // 2]:.2f} (from {cpu[0]:.2f} to {cpu[-1]:.2f})")
    if c == "1":
        print(f"added p50 latency at 1 connection: {s_p50 - d_p50:.0f} us")
PY
