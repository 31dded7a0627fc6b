#!/usr/bin/env bash
# A storm of refused posts: BENCH_POSTS (default 300) alerts of distinct rules posted at once to
# one pelorin against the development homeserver limiting sends to BENCH_RATE per second
# (default 2) with a burst of 10, resends allowed for 400 s; it reports the posts delivered, the
# attempts the homeserver refused (429), refused attempts per delivered post, and the time the
# storm took.
#   bench/storm.sh
source "$(dirname "$0")/lib.sh"
posts=${BENCH_POSTS:-300}
rate=${BENCH_RATE:-2}
build_release
start_devhomeserver --rate-per-second "$rate" --burst 10
VOK_MATRIX_RETRY_SECONDS=400 start_pelorin "http://127.0.0.1:$DEV_PORT"
start=$(date +%s.%N)
for rule in $(seq 1 "$posts"); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 420 -X POST \
    -d "{\"state\":\"alerting\",\"ruleName\":\"storm $rule\",\"ruleId\":$rule,\"orgId\":1}" \
    "http://127.0.0.1:$PELORIN_PORT/api/v0/forward?roomId=%21storm:localhost" >> "$WORK/statuses" &
done
wait_all() { for _ in $(seq 1 "$posts"); do wait -n 2>/dev/null || true; done; }
wait_all
end=$(date +%s.%N)
stats=$(curl -s "http://127.0.0.1:$DEV_PORT/_dev/stats")
python3 - "$WORK/statuses" "$stats" "$start" "$end" "$posts" "$rate" <<'PY'
import json, sys
statuses = [l.strip() for l in open(sys.argv[1]) if l.strip()]
stats = json.loads(sys.argv[2])
ok = statuses.count("200")
refused = stats["rate_limited"]
print(f"storm: {sys.argv[5]} posts at once, {sys.argv[6]}/s burst 10: {ok} answered 200, "
      f"{refused} refused attempts, {refused / max(ok, 1):.2f} per delivered post, "
      f"{float(sys.argv[4]) - float(sys.argv[3]):.1f} s")
PY
grep -c "resending to room" "$WORK/pelorin.log" | sed 's/^/resend lines: /'
