/*
 * Counts alerts by state in atomic counters and renders the counters as a metrics page in the
 * Prometheus text format. Request threads add to the counters without a lock; a page starts from
 * Snapshot, whose plain values buildMetrics turns into metric blocks and then into text. Each
 * block is either a single value or a set of labelled samples.
 */
#include "service/server/metrics.h"

#include "base/numfmt/shortest.h"

namespace pelorin::server {

// Any state outside the three known names, the empty one included, is counted as other, so no call
// goes uncounted.
void serverMetrics::countAlertState(std::string_view state) {
  if (state == "alerting") {
    alertingAlertCount.fetch_add(1, std::memory_order_relaxed);
  } else if (state == "ok") {
    resolvedAlertCount.fetch_add(1, std::memory_order_relaxed);
  } else if (state == "no_data") {
    noDataAlertCount.fetch_add(1, std::memory_order_relaxed);
  } else {
    otherAlertCount.fetch_add(1, std::memory_order_relaxed);
  }
}

metricValues serverMetrics::Snapshot() const {
  // The values are positional, so their order must follow metricValues. Each counter is loaded
  // separately: an update between two loads can show in one value and not in another.
  return {totalForwardCount.load(), successForwardCount.load(), failForwardCount.load(),
          alertingAlertCount.load(), resolvedAlertCount.load(), noDataAlertCount.load(),
          otherAlertCount.load()};
}

metricData buildSimpleMetricData(const std::string& name, const std::string& type, float value) {
  metricData d;
  d.MetricName = "vok_" + name;
  d.MetricType = type;
  d.MetricValue = value;
  return d;
}

metricData buildMetricDataWithLabel(const std::string& name, const std::string& type,
                                    const std::string& labelName,
                                    const std::vector<std::string>& labelValues,
                                    const std::vector<float>& values) {
  // Names and values pair by index, a surplus on either side is dropped, and a repeated name keeps
  // its last value. The map sorts them, so total, success, error is printed as error, success,
  // total.
  std::map<std::string, float> samples;
  for (size_t i = 0; i < labelValues.size() && i < values.size(); ++i) samples[labelValues[i]] = values[i];
  metricData d;
  d.MetricName = "vok_" + name;
  d.MetricType = type;
  d.MetricLabels[labelName] = std::move(samples);
  return d;
}

std::string buildMetricDataString(const metricData& d) {
  std::string out;
  out.reserve(256);
  out += "# HELP ";
  out += d.MetricName;
  out += "\n# TYPE ";
  out += d.MetricName;
  out += ' ';
  out += d.MetricType;
  out += '\n';
  // No labels means the single-value form, which alone uses MetricValue.
  if (d.MetricLabels.empty()) {
    out += d.MetricName;
    out += ' ';
    out += numfmt::Shortest(d.MetricValue);
    out += '\n';
    return out;
  }
  for (const auto& [label, samples] : d.MetricLabels) {  // std::map: ascending byte order
    for (const auto& [value, number] : samples) {
      out += d.MetricName;
      out += '{';
      out += label;
      out += "=\"";
      // Written without escaping, so label values must hold no quote, backslash or line feed.
      out += value;
      out += "\"} ";
      out += numfmt::Shortest(number);
      out += '\n';
    }
  }
  return out;
}

std::string buildMetrics(const metricValues& c) {
  // Counts enter as single-precision values, nearest with ties to even (exact to 16,777,216).
  auto f = [](int64_t n) { return static_cast<float>(n); };
  const metricData blocks[] = {
      buildSimpleMetricData("up", "gauge", 1),
      buildMetricDataWithLabel("forwards", "gauge", "result", {"total", "success", "error"},
                               {f(c.totalForwardCount), f(c.successForwardCount), f(c.failForwardCount)}),
      buildMetricDataWithLabel("alerts", "gauge", "state", {"total", "no_data", "alerting", "ok", "other"},
                               {f(c.totalForwardCount), f(c.noDataAlertCount), f(c.alertingAlertCount),
                                f(c.resolvedAlertCount), f(c.otherAlertCount)}),
  };
  std::string page;
  page.reserve(512);
  for (const metricData& block : blocks) page += buildMetricDataString(block);
  return page;
}

}  // namespace pelorin::server
