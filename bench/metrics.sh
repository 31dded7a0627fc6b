#!/usr/bin/env bash
# /metrics against nginx serving the identical 368-byte page as a static file.
#   bench/metrics.sh [seconds per run]
source "$(dirname "$0")/lib.sh"
secs=${1:-5}
build_release; write_bodies; start_nginx
start_pelorin "http://127.0.0.1:$NGINX_PORT"
curl -s "http://127.0.0.1:$PELORIN_PORT/metrics" > "$WORK/static/metrics"
[ "$(wc -c < "$WORK/static/metrics")" = 368 ] || { echo "unexpected page size" >&2; exit 1; }
echo "metrics: $(date -u +%FT%TZ), $CORES cores, wrk on $CPU_WRK, pelorin on $CPU_SERVICE, nginx on $CPU_PEER, ${secs}s per run"
printf '%-6s %12s %10s %10s %12s %10s %10s %8s %9s\n' conns svc_req/s svc_p50us svc_p99us nginx_req/s ngx_p50us ngx_p99us ratio p99ratio
for c in ${BENCH_CONNS:-1 16 128}; do
  read -r s_rps s_p50 s_p99 _ _ <<<"$(wrk_run "$c" "$secs" "$WORK/get.lua" "http://127.0.0.1:$PELORIN_PORT/metrics")"
  read -r n_rps n_p50 n_p99 _ _ <<<"$(wrk_run "$c" "$secs" "$WORK/get.lua" "http://127.0.0.1:$NGINX_PORT/metrics")"
  printf '%-6s %12s %10s %10s %12s %10s %10s %8s %9s\n' "$c" "$s_rps" "$s_p50" "$s_p99" "$n_rps" "$n_p50" "$n_p99" \
    "$(ratio "$s_rps" "$n_rps")" "$(ratio "$s_p99" "$n_p99")"
done
