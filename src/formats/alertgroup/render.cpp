// Hand-written renderings, like the legacy ones: every byte of the bodies is fixed here, the
// escaping, link and size rules included.
#include "formats/alertgroup/render.h"

#include <algorithm>
#include <optional>

#include "base/html/escape.h"
#include "base/numfmt/round.h"
#include "base/textio/clip.h"
#include "base/textio/percent.h"
#include "formats/alertgroup/lifecycle.h"

namespace pelorin::alertgroup {
namespace {

constexpr std::string_view kBrokenHeart = "\xF0\x9F\x92\x94";  // U+1F494
constexpr std::string_view kGreenHeart = "\xF0\x9F\x92\x9A";   // U+1F49A
constexpr std::string_view kDash = " \xE2\x80\x94 ";            // U+2014 between blanks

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

// Whether the notification came from Alertmanager, whose externalURL is its own web UI (Grafana's
// is Grafana's, with other pages): Grafana names its organisation and sends version "1".
bool FromAlertmanager(const GroupNotification& g) {
  return !g.ExternalURL.empty() && g.OrgID == 0 && g.Version != "1";
}

// A link into Alertmanager's own pages: `base` without its trailing "/", then `page` and the
// label matchers `{name="value", ...}` (values with `\` and `"` escaped, names beginning with
// "__" left out), percent-encoded.
std::string ExternalLink(std::string_view base, std::string_view page, const Labels& labels) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string filter = "{";
  for (const auto& [name, value] : labels) {
    if (name.compare(0, 2, "__") == 0) continue;
    if (filter.size() > 1) filter += ", ";
    filter += name;
    filter += "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"') filter += '\\';
      filter += c;
    }
    filter += '"';
  }
  filter += '}';
  std::string out(base);
  out += page;
  textio::AppendPercentEncoded(out, filter, textio::UnreservedAnd(""), textio::HexCase::kUpper);
  return out;
}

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
  std::string status = a.Status;
  if (status == "resolved") {
    std::optional<int64_t> from = UnixSeconds(a.StartsAt), to = UnixSeconds(a.EndsAt);
    if (from && to && *from > 0 && *to >= *from) status += " after " + Duration(*to - *from);
  }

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
    html::AppendEscapedText(h, status);
    h += ')';
    t += " (";
    AppendPlain(t, status);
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
  // Alertmanager sends no silence link; its own form is built from the alert's labels.
  const std::string silence =
      !a.SilenceURL.empty() || !FromAlertmanager(g)
          ? a.SilenceURL
          : ExternalLink(g.ExternalURL, "/#/silences/new?filter=", a.LabelSet);
  const std::pair<std::string_view, const char*> links[] = {
      {silence, "Silence"},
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

// The notification's own title and message (VOK_GROUP_TEXT=grafana), escaped, its line breaks
// kept; the message cut at a character until the event fits the budget.
relay::Message RenderGrafanaText(const GroupNotification& g, const RenderOptions& o) {
  for (size_t most = 60000;; most /= 2) {
    const std::string title = Clip(g.Title), message = textio::Clip(g.Message, most);
    relay::Message m;
    html::AppendEscapedText(m.html, title);
    m.text = title;
    if (!message.empty()) {
      m.html += "<p>";
      size_t from = 0;
      for (size_t nl; (nl = message.find('\n', from)) != std::string::npos; from = nl + 1) {
        html::AppendEscapedText(m.html, std::string_view(message).substr(from, nl - from));
        m.html += "<br>";
      }
      html::AppendEscapedText(m.html, std::string_view(message).substr(from));
      m.html += "</p>";
      m.text += m.text.empty() ? "" : "\n";
      m.text += message;
    }
    if (most < 16 || relay::Budget::EventBytes(m) <= o.Budget) return m;
  }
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

// Names beginning with "__" are the sender's own; matrix_mentions is pelorin's (the pills).
static bool Hidden(const std::string& name) {
  return name.compare(0, 2, "__") == 0 || name == "matrix_mentions";
}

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
  if (o.GrafanaText && (!g.Title.empty() || !g.Message.empty())) return RenderGrafanaText(g, o);
  const bool resolved = g.Resolved();
  const uint64_t truncated = g.TruncatedAlerts > 0 ? static_cast<uint64_t>(g.TruncatedAlerts) : 0;
  const uint64_t total = g.AlertCount() + truncated;
  // Every alert, kept or left out of g.Alerts, counted alike (Grafana and Alertmanager send
  // "firing"; any status but "resolved" counts as firing).
  LeftOut all = g.Left;
  for (const Alert& a : g.Alerts) all.Add(a);
  const uint64_t firing = truncated + all.notResolved, resolvedCount = all.resolved;
  // The earliest start of a firing alert; the latest end.
  const std::optional<int64_t> since = resolved ? all.anyStart : all.notResolvedStart;
  const std::optional<int64_t> until = all.lastEnd;
  // "💔 FIRING: 3 — 1 resolved — since 2026-12-21 06:24 UTC (14 min)"; resolved:
  // "💚 RESOLVED (4 alerts) — fired for 2 h 5 min".
  std::string head;
  if (resolved) {
    head = " (" + std::to_string(total) + (total == 1 ? " alert)" : " alerts)");
    std::optional<int64_t> end = until ? until : (o.Now > 0 ? std::optional<int64_t>(o.Now) : std::nullopt);
    if (since && end && *end >= *since) head += std::string(kDash) + "fired for " + Duration(*end - *since);
  } else {
    head = ": " + std::to_string(firing);
    if (resolvedCount > 0) head += std::string(kDash) + std::to_string(resolvedCount) + " resolved";
    if (since) {
      head += std::string(kDash) + "since " + UtcMinute(*since);
      if (o.Now >= *since) head += " (" + Duration(o.Now - *since) + ")";
    }
  }

  relay::Message m;
  std::string& h = m.html;
  std::string& t = m.text;
  h += resolved ? kGreenHeart : kBrokenHeart;
  h += resolved ? " <b>RESOLVED</b>" : " <b>FIRING</b>";
  h += head;
  t += resolved ? kGreenHeart : kBrokenHeart;
  t += resolved ? " RESOLVED" : " FIRING";
  t += head;
  if (std::string group = LabelText(g.GroupLabels); !group.empty()) {
    h += "<p>Group: ";
    const std::string link = !FromAlertmanager(g)
                                 ? std::string()
                                 : ExternalLink(g.ExternalURL, "/#/alerts?filter=", g.GroupLabels);
    if (Linkable(link)) {
      AppendLink(h, link, group);
    } else {
      html::AppendEscapedText(h, group);
    }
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
