#include "service/server/metrics.h"

#include <gtest/gtest.h>

namespace pelorin::server {
namespace {

TEST(Metrics, ZeroPage) {
  std::string page = buildMetrics(metricValues{});
  EXPECT_EQ(page,
            "# HELP vok_up\n# TYPE vok_up gauge\nvok_up 1\n"
            "# HELP vok_forwards\n# TYPE vok_forwards gauge\n"
            "vok_forwards{result=\"error\"} 0\nvok_forwards{result=\"success\"} 0\n"
            "vok_forwards{result=\"total\"} 0\n"
            "# HELP vok_alerts\n# TYPE vok_alerts gauge\n"
            "vok_alerts{state=\"alerting\"} 0\nvok_alerts{state=\"no_data\"} 0\n"
            "vok_alerts{state=\"ok\"} 0\nvok_alerts{state=\"other\"} 0\n"
            "vok_alerts{state=\"total\"} 0\n");
  EXPECT_EQ(page.size(), 368u);
}

TEST(Metrics, SevenRequestMix) {
  metricValues v;
  v.totalForwardCount = 7;
  v.successForwardCount = 5;
  v.failForwardCount = 2;
  v.alertingAlertCount = 3;
  v.resolvedAlertCount = 2;
  v.noDataAlertCount = 1;
  std::string page = buildMetrics(v);
  for (const char* line : {"vok_forwards{result=\"error\"} 2\n", "vok_forwards{result=\"success\"} 5\n",
                           "vok_forwards{result=\"total\"} 7\n", "vok_alerts{state=\"alerting\"} 3\n",
                           "vok_alerts{state=\"no_data\"} 1\n", "vok_alerts{state=\"ok\"} 2\n",
                           "vok_alerts{state=\"other\"} 0\n", "vok_alerts{state=\"total\"} 7\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
}

TEST(Metrics, CountersAsSinglePrecisionNumbers) {
  struct Case {
    int64_t count;
    std::string want;
  } cases[] = {
      {0, "0"}, {1, "1"}, {999999, "999999"}, {1000000, "1e+06"}, {1234567, "1.234567e+06"},
      {10000000, "1e+07"}, {16777217, "1.6777216e+07"}, {123456789, "1.2345679e+08"},
      {INT64_MAX, "9.223372e+18"},
  };
  for (const Case& c : cases) {
    metricValues v;
    v.otherAlertCount = c.count;
    std::string page = buildMetrics(v);
    EXPECT_NE(page.find("vok_alerts{state=\"other\"} " + c.want + "\n"), std::string::npos)
        << c.count << "\n" << page;
  }
}

TEST(Metrics, LabelledBlocksSortAndKeepTheLaterDuplicate) {
  metricData d = buildMetricDataWithLabel("x", "gauge", "k", {"b", "a", "b"}, {1, 2, 3});
  std::string text = buildMetricDataString(d);
  EXPECT_EQ(text, "# HELP vok_x\n# TYPE vok_x gauge\nvok_x{k=\"a\"} 2\nvok_x{k=\"b\"} 3\n");
}

TEST(Metrics, StateCounters) {
  serverMetrics m;
  for (const char* state : {"alerting", "ok", "no_data", "OK", "", "pending", "Alerting"}) {
    m.countAlertState(state);
  }
  metricValues v = m.Snapshot();
  EXPECT_EQ(v.alertingAlertCount, 1);
  EXPECT_EQ(v.resolvedAlertCount, 1);
  EXPECT_EQ(v.noDataAlertCount, 1);
  EXPECT_EQ(v.otherAlertCount, 4);
}

}  // namespace
}  // namespace pelorin::server
