// The list of payload formats. A format is one folder under formats/ and one line here.
#include "formats/alertgroup/forward.h"
#include "formats/grafana/forwarder.h"
#include "service/server/server.h"

namespace pelorin::server {
namespace {

alertgroup::GroupOptions GroupOptions(const cfg::AppSettings& s) {
  alertgroup::GroupOptions o;
  o.MetricRounding = s.MetricRounding;
  o.ReminderSeconds = s.GroupReminderSeconds;
  o.Reminders = s.GroupReminders;
  o.GrafanaText = s.GroupGrafanaText;
  return o;
}

}  // namespace

std::vector<std::unique_ptr<relay::Format>> Formats(const cfg::AppSettings& settings) {
  std::vector<std::unique_ptr<relay::Format>> list;
  list.push_back(alertgroup::NewFormat(GroupOptions(settings)));  // a top-level "alerts" array
  list.push_back(grafana::NewFormat(settings.MetricRounding));     // any other body: keep last
  return list;
}

}  // namespace pelorin::server
