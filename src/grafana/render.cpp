// Hand-written renderings: every byte of the message bodies is fixed, the escaping and link
// rules included, so they are produced by code rather than a template engine.
#include "grafana/render.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "log/log.h"
#include "numfmt/shortest.h"

namespace pelorin::grafana {
namespace {

void RenderAlertMessage(const alertMessageData& d, std::string& out) {
  const AlertPayload& p = *d.Payload;
  AppendEscapedText(out, d.StateEmoji);
  out += " <b>";
  AppendEscapedText(out, d.StateStr);
  out += "</b><p>Rule: <a href=\"";
  AppendLinkTarget(out, p.RuleURL);
  out += "\">";
  AppendEscapedText(out, p.RuleName);
  out += "</a> | ";
  AppendEscapedText(out, p.Message);
  out += "</p>";
  if (p.EvalMatches.empty()) return;
  out += "<ul>";
  for (const EvalMatch& m : p.EvalMatches) {
    out += "<li><b>";
    AppendEscapedText(out, m.Metric);
    out += "</b>: ";
    AppendEscapedText(out, roundMetricValue(m.Value, d.MetricRounding));
    out += "</li>";
  }
  out += "</ul>";
}

void RenderResolveReply(std::string_view html, std::string& out) {
  out += "<mx-reply><blockquote>";
  out += html;
  out += "</blockquote></mx-reply>\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>";
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool KeptInUrl(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '#': case '$': case '&': case '*':
    case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '[': case ']':
    case '@':
      return true;
    default:
      return false;
  }
}

bool EqualsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

const AlertRendering& AlertMessageRendering() {
  static const AlertRendering r{"alertMessage", &RenderAlertMessage};
  return r;
}

const TextRendering& ResolveReplyRendering() {
  static const TextRendering r{"resolveReply", &RenderResolveReply};
  return r;
}

Result<std::string> executeAlertTemplate(const AlertRendering& rendering,
                                         const alertMessageData& data) {
  std::string out;
  if (data.Payload == nullptr) return Error(std::string("template: ") + rendering.name + ": no payload");
  rendering.render(data, out);
  return out;
}

Result<std::string> executeTextTemplate(const TextRendering& rendering, std::string_view text) {
  std::string out;
  rendering.render(text, out);
  return out;
}

Result<std::string> buildFormattedMessageBodyFromAlert(const AlertPayload& payload,
                                                       const cfg::AppSettings& settings) {
  alertMessageData data;
  data.MetricRounding = settings.MetricRounding;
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
  return executeAlertTemplate(AlertMessageRendering(), data);
}

std::string stripHtmlTagsFromString(std::string_view html) {
  // Pass 1: every "<p>" and "</p>" becomes one blank.
  std::string spaced;
  spaced.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    size_t lt = html.find('<', i);
    spaced.append(html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 3, "<p>") == 0) {
      spaced += ' ';
      i = lt + 3;
    } else if (html.compare(lt, 4, "</p>") == 0) {
      spaced += ' ';
      i = lt + 4;
    } else {
      spaced += '<';
      i = lt + 1;
    }
  }
  // Pass 2: remove every "<...>" that holds no line feed, leftmost first, without overlap.
  std::string out;
  out.reserve(spaced.size());
  for (size_t i = 0; i < spaced.size();) {
    size_t lt = spaced.find('<', i);
    out.append(spaced, i, lt == std::string::npos ? std::string::npos : lt - i);
    if (lt == std::string::npos) break;
    size_t end = spaced.find_first_of(">\n", lt + 1);
    if (end != std::string::npos && spaced[end] == '>') {
      i = end + 1;
    } else {
      out += '<';
      i = lt + 1;
    }
  }
  return out;
}

std::string roundMetricValue(double value, int64_t rounding) {
  if (rounding >= 0 && std::isfinite(value)) {
    char buf[1400];
    int precision = static_cast<int>(std::min(rounding, kMaxMetricRounding));
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
  }
  return numfmt::Shortest(value);
}

void AppendEscapedText(std::string& out, std::string_view text) {
  static constexpr std::string_view kSpecial("\0\"&'+<>", 7);
  while (!text.empty()) {
    size_t run = text.find_first_of(kSpecial);
    out.append(text.substr(0, run));
    if (run == std::string_view::npos) return;
    char c = text[run];
    text.remove_prefix(run + 1);
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void AppendLinkTarget(std::string& out, std::string_view url) {
  if (size_t colon = url.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = url.substr(0, colon);
    if (scheme.find('/') == std::string_view::npos && !EqualsLower(scheme, "http") &&
        !EqualsLower(scheme, "https") && !EqualsLower(scheme, "mailto")) {
      url = kUnsafeLinkMarker;
    }
  }
  static const char hex[] = "0123456789abcdef";
  std::string normal;
  normal.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (KeptInUrl(c) || (c == '%' && i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2]))) {
      normal += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      normal += '%';
      normal += hex[b >> 4];
      normal += hex[b & 15];
    }
  }
  AppendEscapedText(out, normal);
}

}  // namespace pelorin::grafana
