// Hand-written renderings, like the legacy ones: every byte of the bodies is fixed here, the
// escaping, link and size rules included.
#include "formats/alertgroup/render.h"

#include <algorithm>

#include "base/html/escape.h"
#include "base/numfmt/round.h"
#include "base/textio/clip.h"

namespace pelorin::alertgroup {
namespace {

constexpr std::string_view kBrokenHeart = "\xF0\x9F\x92\x94";  // U+1F494
constexpr std::string_view kGreenHeart = "\xF0\x9F\x92\x9A";   // U+1F49A

// `text` cut to at most relay::kMaxTextBytes, at the start of a UTF-8 sequence, with U+2026.
std::string Clip(std::string text) { return textio::Clip(std::move(text), relay::kMaxTextBytes); }

std::string ValueText(const std::map<std::string, double>& values, int64_t rounding) {
  std::string out;
  for (const auto& [letter, value] : values) {
    if (!out.empty()) out += ", ";
    out += letter;
    out += '=';
    out += numfmt::Rounded(value, rounding);
  }
  return Clip(std::move(out));
}

bool Linkable(std::string_view url) { return !url.empty() && html::SafeLinkScheme(url); }

void AppendLink(std::string& out, std::string_view url, std::string_view text) {
  out += "<a href=\"";
  html::AppendLinkTarget(out, url);
  out += "\">";
  html::AppendEscapedText(out, text);
  out += "</a>";
}

std::string_view Lookup(const Labels& map, const char* name) {
  auto it = map.find(name);
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

// One alert's list item and text line (with its leading line feed).
struct Item {
  std::string html;
  std::string text;
};

Item RenderItem(const Alert& a, const GroupNotification& g, int64_t rounding) {
  std::string name(Lookup(a.LabelSet, "alertname"));
  name = name.empty() ? std::string("(no alertname)") : Clip(std::move(name));
  std::string labels = LabelText(a.LabelSet, "alertname");
  std::string summary(Lookup(a.Annotations, "summary"));
  if (summary.empty()) summary = Lookup(a.Annotations, "description");
  summary = Clip(std::move(summary));
  std::string values = ValueText(a.Values, rounding);
  const bool own_status = !a.Status.empty() && a.Status != g.Status;

  Item it;
  std::string& h = it.html;
  h += "<li><b>";
  if (Linkable(a.GeneratorURL)) {
    AppendLink(h, a.GeneratorURL, name);
  } else {
    html::AppendEscapedText(h, name);
  }
  h += "</b>";
  std::string& t = it.text;
  t += "\n- ";
  AppendPlain(t, name);
  if (own_status) {
    h += " (";
    html::AppendEscapedText(h, a.Status);
    h += ')';
    t += " (";
    AppendPlain(t, a.Status);
    t += ')';
  }
  if (!labels.empty()) {
    h += ": ";
    html::AppendEscapedText(h, labels);
    t += ": ";
    AppendPlain(t, labels);
  }
  for (const std::string* part : {&summary, &values}) {
    if (part->empty()) continue;
    h += "<br>";
    html::AppendEscapedText(h, *part);
    t += " | ";
    AppendPlain(t, *part);
  }
  const std::pair<std::string_view, const char*> links[] = {
      {a.SilenceURL, "Silence"},
      {a.DashboardURL, "Dashboard"},
      {a.PanelURL, "Panel"},
      {Lookup(a.Annotations, "runbook_url"), "Runbook"},
      {a.ImageURL, "Image"},
  };
  bool first = true;
  for (const auto& [url, label] : links) {
    if (!Linkable(url)) continue;
    h += first ? "<br>" : " | ";
    first = false;
    AppendLink(h, url, label);
  }
  h += "</li>";
  return it;
}

}  // namespace

// Payload text for the plain body: control characters (line breaks among them) become blanks,
// so that an alert stays on its line.
void AppendPlain(std::string& out, std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    out += (b < 0x20 || b == 0x7F) ? ' ' : c;
  }
}

static bool Hidden(const std::string& name) { return name.compare(0, 2, "__") == 0; }

// "name=value, name=value" in name order, without hidden names and without `skip`.
std::string LabelText(const Labels& labels, std::string_view skip) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (Hidden(name) || (!skip.empty() && name == skip)) continue;
    if (!out.empty()) out += ", ";
    out += name;
    out += '=';
    out += value;
  }
  return Clip(std::move(out));
}

relay::Message RenderGroupMessage(const GroupNotification& g, const RenderOptions& o) {
  const bool resolved = g.Resolved();
  const uint64_t truncated = g.TruncatedAlerts > 0 ? static_cast<uint64_t>(g.TruncatedAlerts) : 0;
  const uint64_t total = g.Alerts.size() + truncated;
  std::string count = " (" + std::to_string(total) + (total == 1 ? " alert)" : " alerts)");

  relay::Message m;
  std::string& h = m.html;
  std::string& t = m.text;
  h += resolved ? kGreenHeart : kBrokenHeart;
  h += resolved ? " <b>RESOLVED</b>" : " <b>FIRING</b>";
  h += count;
  t += resolved ? kGreenHeart : kBrokenHeart;
  t += resolved ? " RESOLVED" : " FIRING";
  t += count;
  if (std::string group = LabelText(g.GroupLabels); !group.empty()) {
    h += "<p>Group: ";
    html::AppendEscapedText(h, group);
    h += "</p>";
    t += "\nGroup: ";
    AppendPlain(t, group);
  }

  // Firing alerts first, then the others, each part in the order they came.
  std::vector<const Alert*> order;
  order.reserve(g.Alerts.size());
  for (const Alert& a : g.Alerts) order.push_back(&a);
  std::stable_partition(order.begin(), order.end(),
                        [](const Alert* a) { return a->Status == "firing"; });

  // Room for "<ul>", "</ul>" and the longest "and N more" in both bodies, JSON-encoded.
  const size_t reserve = relay::Budget::PieceBytes("<ul></ul><p>and 18446744073709551615 more</p>") +
                         relay::Budget::PieceBytes("\nand 18446744073709551615 more");
  size_t used = relay::Budget::EventBytes(m) + reserve;
  size_t shown = 0;
  for (const Alert* a : order) {
    Item item = RenderItem(*a, g, o.MetricRounding);
    size_t cost = relay::Budget::PieceBytes(item.html) + relay::Budget::PieceBytes(item.text);
    if (used + cost > o.Budget) break;
    used += cost;
    if (shown++ == 0) h += "<ul>";
    h += item.html;
    t += item.text;
  }
  if (shown > 0) h += "</ul>";
  if (uint64_t more = total - shown; more > 0) {
    std::string line = "and " + std::to_string(more) + " more";
    h += "<p>" + line + "</p>";
    t += "\n" + line;
  }
  return m;
}

}  // namespace pelorin::alertgroup
