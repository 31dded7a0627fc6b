// Micro benchmarks of the per-alert work inside the service: decoding the worked-example body,
// rendering both bodies, encoding the event content, building the metrics page.
#include <benchmark/benchmark.h>

#include "service/cfg/cfg.h"
#include "formats/grafana/payload.h"
#include "formats/grafana/render.h"
#include "matrix/content/content.h"
#include "service/server/metrics.h"

namespace {

using namespace pelorin;

const char kBody[] =
    R"({"state":"alerting","ruleName":"CPU load","ruleUrl":"/d/x1/servers?orgId=1&panelId=2",)"
    R"("message":"Load > 90% on web-1 & web-2","orgId":1,"dashboardId":12,"panelId":3,"ruleId":7,)"
    R"("evalMatches":[{"value":93.45678,"metric":"web-1"},{"value":91.2,"metric":"web-2"}]})";

void Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(grafana::DecodeAlertPayload(kBody));
}
BENCHMARK(Decode);

// Both bodies in one pass, within the event budget, as a forward renders them.
void RenderBothBodies(benchmark::State& state) {
  grafana::AlertPayload p = *grafana::DecodeAlertPayload(kBody);
  const relay::Budget budget;
  for (auto _ : state) benchmark::DoNotOptimize(grafana::RenderAlertMessage(p, 3, budget));
}
BENCHMARK(RenderBothBodies);

// The HTML body, then its plain text by stripping the tags (the two steps of the named calls).
void RenderThenStrip(benchmark::State& state) {
  grafana::AlertPayload p = *grafana::DecodeAlertPayload(kBody);
  for (auto _ : state) {
    std::string html = grafana::buildFormattedMessageBodyFromAlert(p, 3);
    benchmark::DoNotOptimize(grafana::stripHtmlTagsFromString(html));
  }
}
BENCHMARK(RenderThenStrip);

void EncodeEvent(benchmark::State& state) {
  grafana::AlertPayload p = *grafana::DecodeAlertPayload(kBody);
  std::string html = grafana::buildFormattedMessageBodyFromAlert(p, 3);
  std::string text = grafana::stripHtmlTagsFromString(html);
  for (auto _ : state) benchmark::DoNotOptimize(matrix::buildFormattedMessagePayload(text, html));
}
BENCHMARK(EncodeEvent);

void MetricsPage(benchmark::State& state) {
  server::metricValues v{1234567, 1234000, 567, 1000, 200, 30, 4};
  for (auto _ : state) benchmark::DoNotOptimize(server::buildMetrics(v));
}
BENCHMARK(MetricsPage);

}  // namespace

BENCHMARK_MAIN();
