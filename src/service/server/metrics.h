// The request and alert counters, and the Prometheus text page built from them.
//
//   serverMetrics m;                      // shared by all requests; lock-free
//   m.totalForwardCount++;
//   std::string page = buildMetrics(m.Snapshot());
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>


namespace pelorin::server {

// One read of every counter.
struct metricValues {
  int64_t totalForwardCount = 0;
  int64_t successForwardCount = 0;
  int64_t failForwardCount = 0;
  int64_t alertingAlertCount = 0;
  int64_t resolvedAlertCount = 0;
  int64_t noDataAlertCount = 0;
  int64_t otherAlertCount = 0;
};

// Each counter only grows by one at a time, from any thread; no ordering between them.
struct serverMetrics {
  std::atomic<int64_t> totalForwardCount{0};
  std::atomic<int64_t> successForwardCount{0};
  std::atomic<int64_t> failForwardCount{0};
  std::atomic<int64_t> alertingAlertCount{0};
  std::atomic<int64_t> resolvedAlertCount{0};
  std::atomic<int64_t> noDataAlertCount{0};
  std::atomic<int64_t> otherAlertCount{0};

  // Raises the counter that `state` names: "alerting", "ok", "no_data", else "other".
  void countAlertState(std::string_view state);
  metricValues Snapshot() const;
};

struct metricData {
  std::string MetricName;
  std::string MetricType;
  std::map<std::string, std::map<std::string, float>> MetricLabels;
  float MetricValue = 0;
};

metricData buildSimpleMetricData(const std::string& name, const std::string& type, float value);
metricData buildMetricDataWithLabel(const std::string& name, const std::string& type,
                                    const std::string& labelName,
                                    const std::vector<std::string>& labelValues,
                                    const std::vector<float>& values);
std::string buildMetricDataString(const metricData& data);

// The whole page: vok_up, vok_forwards, vok_alerts.
std::string buildMetrics(const metricValues& counters);

}  // namespace pelorin::server
