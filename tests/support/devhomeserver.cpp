#include "support/devhomeserver.h"

#include <stdexcept>

#include "net/httpclient/client.h"

namespace pelorin::testing {

DevHomeserver::DevHomeserver(std::vector<std::string> extra_args) {
  std::vector<std::string> args = {std::string(PELORIN_DEVHOMESERVER), "--port", "0", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>(args);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process_->Out();
    size_t at = out.find("listening on ");
    size_t nl = out.find('\n', at);
    if (at != std::string::npos && nl != std::string::npos) {
      url_ = out.substr(at + 13, nl - at - 13);
      port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
      return;
    }
    if (process_->Wait(std::chrono::milliseconds(5))) break;
  }
  throw std::runtime_error("development homeserver did not start: " + process_->Err());
}

std::string DevHomeserver::Fetch(const std::string& method, const std::string& url,
                                 const std::string& body, long* status) {
  static httpclient::Client client;
  httpclient::Request req{method, url, {}, std::nullopt};
  if (!body.empty()) req.body = body;
  httpclient::Outcome o = client.PerformSync(req);
  if (auto* f = std::get_if<httpclient::Failure>(&o)) throw std::runtime_error(f->text);
  auto& r = std::get<httpclient::Response>(o);
  if (status != nullptr) *status = r.status;
  return r.body;
}

nlohmann::json DevHomeserver::Requests() { return nlohmann::json::parse(Fetch("GET", url_ + "/_dev/requests")); }
nlohmann::json DevHomeserver::Sends() {
  nlohmann::json out = nlohmann::json::array();
  for (nlohmann::json& r : Requests()) {
    std::string target = r["target"];
    if (r["method"] != "PUT" || target.find("/send/") == std::string::npos) continue;
    r["txn"] = target.substr(target.rfind('/') + 1);
    out.push_back(std::move(r));
  }
  return out;
}
nlohmann::json DevHomeserver::Events() { return nlohmann::json::parse(Fetch("GET", url_ + "/_dev/events")); }
nlohmann::json DevHomeserver::Stats() { return nlohmann::json::parse(Fetch("GET", url_ + "/_dev/stats")); }
void DevHomeserver::Script(const nlohmann::json& rule) { Fetch("POST", url_ + "/_dev/script", rule.dump()); }
void DevHomeserver::Reset() { Fetch("POST", url_ + "/_dev/reset", "{}"); }

}  // namespace pelorin::testing
