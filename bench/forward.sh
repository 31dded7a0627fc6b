#!/usr/bin/env bash
# Forward throughput and latency against the limit of one HTTP exchange: wrk POSTs the
# worked-example alert to pelorin while nginx plays a fast homeserver; in the same run wrk PUTs
# the equivalent event straight to nginx ("direct").   bench/forward.sh [seconds per run]
source "$(dirname "$0")/lib.sh"
secs=${1:-5}
build_release; write_bodies; start_nginx
start_pelorin "http://127.0.0.1:$NGINX_PORT"
echo "forward: $(date -u +%FT%TZ), $CORES cores, wrk on $CPU_WRK, pelorin on $CPU_SERVICE, nginx on $CPU_PEER, ${secs}s per run"
printf '%-6s %12s %10s %10s %12s %10s %10s %8s %9s\n' conns svc_req/s svc_p50us svc_p99us direct_req/s dir_p50us dir_p99us ratio p99ratio
for c in ${BENCH_CONNS:-1 16 128}; do
  read -r s_rps s_p50 s_p99 s_se s_ke <<<"$(wrk_run "$c" "$secs" "$WORK/alert.lua" "http://127.0.0.1:$PELORIN_PORT/api/v0/forward?roomId=%21bench:localhost")"
  read -r d_rps d_p50 d_p99 d_se d_ke <<<"$(wrk_run "$c" "$secs" "$WORK/event.lua" "http://127.0.0.1:$NGINX_PORT/_matrix/client/r0/rooms/%21bench:localhost/send/m.room.message/t1")"
  printf '%-6s %12s %10s %10s %12s %10s %10s %8s %9s\n' "$c" "$s_rps" "$s_p50" "$s_p99" "$d_rps" "$d_p50" "$d_p99" \
    "$(ratio "$s_rps" "$d_rps")" "$(ratio "$s_p99" "$d_p99")"
  [ "$s_se$s_ke" = "00" ] || echo "  (service errors: status $s_se, socket $s_ke)"
  [ "$c" = 1 ] && added=$(python3 -c "print(f'{$s_p50 - $d_p50:.0f}')")
done
echo "added p50 latency at 1 connection: ${added} us"
