// Hand-written renderings: every byte of the message bodies is fixed, the escaping and link
// rules included, so they are produced by code rather than a template engine.
#include "formats/grafana/render.h"

#include <cstring>
#include <optional>

#include "base/html/escape.h"
#include "base/log/log.h"
#include "base/textio/clip.h"

namespace pelorin::grafana {
namespace {

// Writes the message into `html` and, when `text` is given, its plain text as
// stripHtmlTagsFromString makes it of that HTML: each fixed piece is given in both forms ("<p>"
// and "</p>" a blank, every other tag nothing), and outside text is escaped once and copied, so
// it holds no "<" that could start a tag in either body.
class Bodies {
 public:
  Bodies(std::string& html, std::string* text) : html_(html), text_(text) {}

  // Inlined with the pieces known, so that an empty text piece costs nothing.
  void Fixed(std::string_view html, std::string_view text) {
    html_ += html;
    if (text_ != nullptr && !text.empty()) *text_ += text;
  }
  void Escaped(std::string_view outside) {
    size_t at = html_.size();
    html::AppendEscapedText(html_, outside);
    if (text_ != nullptr) text_->append(html_, at);
  }
  void LinkTarget(std::string_view url) { html::AppendLinkTarget(html_, url); }  // inside a tag

 private:
  std::string& html_;
  std::string* text_;
};

// Room for the HTML body of `p` with little escaping, so that it is usually written without
// the string growing.
size_t SizeHint(const AlertPayload& p) {
  size_t n = 96 + p.RuleURL.size() + p.RuleName.size() + p.Message.size();
  for (const EvalMatch& m : p.EvalMatches) n += 40 + m.Metric.size();
  return n;
}

// The state line, the rule link and the message.
void RenderHead(const alertMessageData& d, Bodies& out) {
  const AlertPayload& p = *d.Payload;
  out.Escaped(d.StateEmoji);
  out.Fixed(" <b>", " ");
  out.Escaped(d.StateStr);
  out.Fixed("</b><p>Rule: <a href=\"", " Rule: ");
  out.LinkTarget(p.RuleURL);
  out.Fixed("\">", "");
  out.Escaped(p.RuleName);
  out.Fixed("</a> | ", " | ");
  out.Escaped(p.Message);
  out.Fixed("</p>", " ");
}

void RenderMatch(const EvalMatch& m, int64_t rounding, Bodies& out) {
  out.Fixed("<li><b>", "");
  out.Escaped(m.Metric);
  out.Fixed("</b>: ", ": ");
  out.Escaped(roundMetricValue(m.Value, rounding));
  out.Fixed("</li>", "");
}

void Render(const alertMessageData& d, std::string& html, std::string* text) {
  Bodies out(html, text);
  RenderHead(d, out);
  if (d.Payload->EvalMatches.empty()) return;
  out.Fixed("<ul>", "");
  for (const EvalMatch& m : d.Payload->EvalMatches) RenderMatch(m, d.MetricRounding, out);
  out.Fixed("</ul>", "");
}

// The message of `d` cut to `budget` (see render.h), or nothing when even its head does not fit.
// `limit` is the most bytes of a payload text; below 64 the head is kept whatever its size.
std::optional<relay::Message> RenderCut(const alertMessageData& d, size_t budget, size_t limit) {
  const AlertPayload& p = *d.Payload;
  AlertPayload head;
  head.RuleName = textio::Clip(p.RuleName, limit);
  head.Message = textio::Clip(p.Message, limit);
  if (p.RuleURL.size() <= limit) head.RuleURL = p.RuleURL;
  alertMessageData cut = d;
  cut.Payload = &head;
  relay::Message m;
  Bodies out(m.html, &m.text);
  RenderHead(cut, out);
  // Room for "<ul>", "</ul>" and the longest "and N more" in both bodies.
  const size_t reserve = relay::Budget::PieceBytes("<ul></ul><p>and 18446744073709551615 more</p>") +
                         relay::Budget::PieceBytes(" and 18446744073709551615 more ");
  size_t used = relay::Budget::EventBytes(m) + reserve;
  if (used > budget && limit >= 64) return std::nullopt;
  size_t shown = 0;
  std::string html, text;
  for (const EvalMatch& match : p.EvalMatches) {
    html.clear();
    text.clear();
    Bodies item(html, &text);
    RenderMatch({match.Value, textio::Clip(match.Metric, limit), {}}, d.MetricRounding, item);
    size_t cost = relay::Budget::PieceBytes(html) + relay::Budget::PieceBytes(text);
    if (used + cost > budget) break;
    used += cost;
    if (shown++ == 0) out.Fixed("<ul>", "");
    m.html += html;
    m.text += text;
  }
  if (shown > 0) out.Fixed("</ul>", "");
  if (uint64_t more = p.EvalMatches.size() + p.MoreEvalMatches - shown; more > 0) {
    out.Fixed("<p>", " ");
    out.Escaped("and " + std::to_string(more) + " more");
    out.Fixed("</p>", " ");
  }
  return m;
}

// The state's label and emoji; an unknown state is logged.
alertMessageData MessageData(const AlertPayload& payload, int64_t metricRounding) {
  alertMessageData data;
  data.MetricRounding = metricRounding;
  data.StateStr = "UNKNOWN";
  data.StateEmoji = "\xE2\x9D\x93";  // U+2753
  data.Payload = &payload;
  if (payload.State == "ok") {
    data.StateStr = "RESOLVED";
    data.StateEmoji = "\xF0\x9F\x92\x9A";  // U+1F49A
  } else if (payload.State == "no_data") {
    data.StateStr = "NO DATA";
  } else if (payload.State == "alerting") {
    data.StateStr = "ALERT";
    data.StateEmoji = "\xF0\x9F\x92\x94";  // U+1F494
  } else {
    log::Print("alert received with unknown state: " + log::EscapeControl(payload.State));
  }
  return data;
}

// Both bodies of the whole message.
relay::Message WholeMessage(const alertMessageData& data) {
  relay::Message m;
  size_t hint = SizeHint(*data.Payload);
  m.html.reserve(hint);
  m.text.reserve(hint);
  Render(data, m.html, &m.text);
  return m;
}

}  // namespace

void renderAlertMessage(const alertMessageData& data, std::string& out) {
  Render(data, out, nullptr);
}

void renderAlertMessage(const alertMessageData& data, std::string& out, std::string& text) {
  Render(data, out, &text);
}

std::string buildFormattedMessageBodyFromAlert(const AlertPayload& payload,
                                               int64_t metricRounding) {
  std::string out;
  out.reserve(SizeHint(payload));
  renderAlertMessage(MessageData(payload, metricRounding), out);
  return out;
}

relay::Message buildMessageBodiesFromAlert(const AlertPayload& payload, int64_t metricRounding) {
  return WholeMessage(MessageData(payload, metricRounding));
}

relay::Message RenderAlertMessage(const AlertPayload& payload, int64_t metricRounding,
                                  const relay::Budget& budget) {
  const alertMessageData data = MessageData(payload, metricRounding);
  relay::Message m = WholeMessage(data);
  if (budget.SurelyFits(m) || relay::Budget::EventBytes(m) <= budget.bytes) return m;
  // Over the budget: cut the texts, then cut them shorter if the head alone does not fit (a
  // head of texts full of escaped characters, in an edit's half budget).
  for (size_t limit = relay::kMaxTextBytes;; limit /= 4) {
    if (std::optional<relay::Message> cut = RenderCut(data, budget.bytes, limit)) return *cut;
  }
}

std::string stripHtmlTagsFromString(std::string_view html) {
  // Pass 1: every "<p>" and "</p>" becomes one blank.
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    size_t lt = html.find('<', i);
    out.append(html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    std::string_view tag = html.substr(lt);
    if (tag.starts_with("<p>")) {
      out += ' ';
      i = lt + 3;
    } else if (tag.starts_with("</p>")) {
      out += ' ';
      i = lt + 4;
    } else {
      out += '<';
      i = lt + 1;
    }
  }
  // Pass 2: remove every "<...>" that holds no line feed, leftmost first, without overlap. In
  // place, as what is kept is never longer than what is read: out[0, kept) is the result so far,
  // out[i, n) still the text of pass 1.
  char* s = out.data();
  const size_t n = out.size();
  size_t kept = 0;
  auto keep = [&](size_t from, size_t to) {
    if (kept != from) std::memmove(s + kept, s + from, to - from);
    kept += to - from;
  };
  // The position of byte `c` in out[from, to), or `to`.
  auto find = [s](char c, size_t from, size_t to) {
    const void* at = std::memchr(s + from, c, to - from);
    return at == nullptr ? to : static_cast<size_t>(static_cast<const char*>(at) - s);
  };
  size_t line_end = find('\n', 0, n);  // the next line feed after the "<" looked at, or n
  for (size_t i = 0; i < n;) {
    size_t lt = find('<', i, n);
    keep(i, lt);
    if (lt == n) break;
    if (line_end < lt) line_end = find('\n', lt, n);
    size_t gt = find('>', lt + 1, line_end);
    if (gt < line_end) {
      i = gt + 1;
      continue;
    }
    // No ">" before the next line feed or the end: no "<" up to there starts a tag.
    keep(lt, line_end);
    i = line_end;
  }
  out.resize(kept);
  return out;
}

}  // namespace pelorin::grafana
