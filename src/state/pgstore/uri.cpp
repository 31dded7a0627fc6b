#include "state/pgstore/uri.h"

#include <algorithm>
#include <cctype>

#include "base/log/log.h"
#include "base/textio/percent.h"

namespace pelorin::pgstore {
namespace {

// Unlike http::PercentDecode, which refuses a bad escape, this keeps it as it is: a password
// written with a raw "%" still works.
std::string Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && textio::HexValue(in[i + 1]) >= 0 && textio::HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(textio::HexValue(in[i + 1]) * 16 + textio::HexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The keywords whose values are secrets, whatever else the query holds.
bool IsSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

void AddSecret(std::vector<std::string>& secrets, std::string_view raw, std::string decoded) {
  if (!raw.empty()) secrets.emplace_back(raw);
  if (!decoded.empty() && decoded != raw) secrets.push_back(std::move(decoded));
}

}  // namespace

Result<Target> ParseURI(std::string_view uri) {
  Target t;
  size_t sep = uri.find("://");
  std::string_view scheme = uri.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : uri.substr(sep + 3);
  t.shown.assign(scheme);
  t.shown += "://";

  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    size_t colon = info.find(':');
    std::string user = Decode(info.substr(0, colon));
    t.shown += log::EscapeControl(user);
    if (!user.empty()) t.params.emplace_back("user", std::move(user));
    if (colon != std::string_view::npos) {
      std::string_view raw = info.substr(colon + 1);
      std::string password = Decode(raw);
      AddSecret(t.secrets, raw, password);
      t.shown += ":***";
      t.params.emplace_back("password", std::move(password));
    }
    t.shown += '@';
    rest = rest.substr(at + 1);
  }

  size_t end = rest.find_first_of("/?");
  std::string_view hostports = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string hosts, ports;
  bool anyPort = false;
  for (size_t start = 0, n = 0; start <= hostports.size() && !hostports.empty(); ++n) {
    size_t comma = hostports.find(',', start);
    std::string_view item = hostports.substr(start, comma == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : comma - start);
    std::string_view host = item, port;
    if (!item.empty() && item[0] == '[') {  // [IPv6 address]
      size_t close = item.find(']');
      host = item.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (close != std::string_view::npos && close + 1 < item.size() && item[close + 1] == ':')
        port = item.substr(close + 2);
    } else if (size_t colon = item.rfind(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    if (n > 0) {
      hosts += ',';
      ports += ',';
    }
    hosts += Decode(host);
    ports += Decode(port);
    anyPort |= !port.empty();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  t.shown += log::EscapeControl(Decode(hostports));
  if (!hosts.empty() && hosts.find_first_not_of(',') != std::string::npos)
    t.params.emplace_back("host", hosts);
  if (anyPort) t.params.emplace_back("port", ports);

  if (!rest.empty() && rest[0] == '/') {
    size_t q = rest.find('?');
    std::string db = Decode(rest.substr(1, q == std::string_view::npos ? q : q - 1));
    t.shown += '/';
    t.shown += log::EscapeControl(db);
    if (!db.empty()) t.params.emplace_back("dbname", std::move(db));
    rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  }

  if (!rest.empty() && rest[0] == '?') {
    std::string_view query = rest.substr(1);
    for (size_t start = 0; start <= query.size();) {
      size_t amp = query.find('&', start);
      std::string_view part =
          query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!part.empty()) {
        size_t eq = part.find('=');
        std::string key = Decode(part.substr(0, eq));
        if (eq == std::string_view::npos || key.empty()) {
          return Error("its query holds a part that is not key=value (write a \"&\" or \"=\" "
                       "in a value as %26 or %3D)");
        }
        std::string_view raw = part.substr(eq + 1);
        std::string value = Decode(raw);
        if (IsSecretKey(key)) AddSecret(t.secrets, raw, value);
        t.params.emplace_back(std::move(key), std::move(value));
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return t;
}

std::string Mask(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

std::string MaskedLine(const char* message, const std::vector<std::string>& secrets) {
  std::string out;
  for (const char* p = message; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return log::EscapeControl(Mask(std::move(out), secrets));
}

bool IsKeywordValue(std::string_view setting) {
  size_t i = setting.find_first_not_of(" \t\n");
  if (i == std::string_view::npos) return false;
  size_t start = i;
  while (i < setting.size() && (std::isalpha(static_cast<unsigned char>(setting[i])) ||
                                setting[i] == '_')) {
    ++i;
  }
  if (i == start) return false;
  i = std::min(setting.find_first_not_of(" \t\n", i), setting.size());
  return i < setting.size() && setting[i] == '=';
}

}  // namespace pelorin::pgstore
