// Grafana's webhook signature, checked without sockets and with a fixed clock. The expected
// signatures were computed once with `openssl dgst -sha256 -hmac grafana-hmac-secret`.
#include <gtest/gtest.h>

#include "service/server/handler.h"

namespace pelorin::server {
namespace {

const std::string kBody = R"({"status":"firing"})";
constexpr int64_t kNow = 1700000000;
// HMAC-SHA256 of kBody, and of "<time>:" + kBody for the times named.
const std::string kBodyOnly = "1c0a294cfc62a3a54be979f6eeebaab8a9fa9256064ea2a71a9e1a06f7c28f8d";
const std::string kAtNow = "d8d33a8c004f4208e55b4f06afd580d05fb212a55b4b554822a4ee92b30f10cb";
const std::string kAt300Before = "b2b24d4028f97b28a9497b0d7dfcf325087de55bd7e588a148d910e65ce1f6e2";
const std::string kAt301Before = "e82b2d5a7745b0f97c422db4f04238dead94e9950acc841f03a865348b4b6959";
const std::string kAt300After = "6d1c1d365ec7e124d15b351e8f34fc20ddbe6228f57b21a7c5459d41928ff6e5";
const std::string kAt301After = "e2a390b44bd4dfda4983fcca64f69cc516e822e465dd0853ef4c5eeaf7748984";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

http::Request With(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = "POST";
  r.target = "/api/v0/forward?roomId=!r";
  r.headers = std::move(headers);
  return r;
}

TEST(CarriesWebhookSignature, BodyOnly) {
  cfg::AppSettings s;
  s.WebhookHmacSecret = "grafana-hmac-secret";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool want;
  } cases[] = {
      {"current default name", {{"X-Grafana-Alerting-Signature", kBodyOnly}}, kBody, true},
      {"earlier default name", {{"X-Grafana-Alert-Signature", kBodyOnly}}, kBody, true},
      {"name in any case", {{"x-grafana-alerting-signature", kBodyOnly}}, kBody, true},
      {"upper-case hex", {{"X-Grafana-Alerting-Signature", Upper(kBodyOnly)}}, kBody, true},
      {"one valid of two", {{"X-Grafana-Alerting-Signature", kAtNow}, {"X-Grafana-Alert-Signature", kBodyOnly}}, kBody, true},
      {"other body", {{"X-Grafana-Alerting-Signature", kBodyOnly}}, kBody + " ", false},
      {"wrong signature", {{"X-Grafana-Alerting-Signature", kAtNow}}, kBody, false},
      {"cut short", {{"X-Grafana-Alerting-Signature", kBodyOnly.substr(0, 63)}}, kBody, false},
      {"one digit more", {{"X-Grafana-Alerting-Signature", kBodyOnly + "0"}}, kBody, false},
      {"not hex", {{"X-Grafana-Alerting-Signature", "g" + kBodyOnly.substr(1)}}, kBody, false},
      {"prefixed", {{"X-Grafana-Alerting-Signature", "sha256=" + kBodyOnly}}, kBody, false},
      {"other header", {{"X-Signature", kBodyOnly}}, kBody, false},
      {"none", {}, kBody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CarriesWebhookSignature(With(c.headers), c.body, s, kNow), c.want);
  }
  cfg::AppSettings other = s;
  other.WebhookHmacSecret = "grafana-hmac-secreT";
  EXPECT_FALSE(CarriesWebhookSignature(With({{"X-Grafana-Alerting-Signature", kBodyOnly}}), kBody,
                                       other, kNow));
}

TEST(CarriesWebhookSignature, NamedHeaderAndTimestamp) {
  cfg::AppSettings s;
  s.WebhookHmacSecret = "grafana-hmac-secret";
  s.WebhookHmacHeader = "X-Sig";
  s.WebhookHmacTimestampHeader = "X-Sig-Time";
  struct Case {
    const char* name;
    std::string time, signature;
    bool want;
  } cases[] = {
      {"now", "1700000000", kAtNow, true},
      {"300 s before", "1699999700", kAt300Before, true},
      {"301 s before", "1699999699", kAt301Before, false},
      {"300 s after", "1700000300", kAt300After, true},
      {"301 s after", "1700000301", kAt301After, false},
      {"time not signed", "1700000000", kBodyOnly, false},
      {"other time signed", "1700000000", kAt300Before, false},
      {"time with a sign", "+1700000000", kAtNow, false},
      {"time with a fraction", "1700000000.0", kAtNow, false},
      {"time not a number", "now", kAtNow, false},
      {"time beyond 64 bits", "99999999999999999999", kAtNow, false},
      {"no time", "", kAtNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h = {{"X-Sig", c.signature}};
    if (!c.time.empty()) h.emplace_back("X-Sig-Time", c.time);
    EXPECT_EQ(CarriesWebhookSignature(With(h), kBody, s, kNow), c.want);
  }
  // With a header named, the default names do not count.
  EXPECT_FALSE(CarriesWebhookSignature(
      With({{"X-Grafana-Alerting-Signature", kAtNow}, {"X-Sig-Time", "1700000000"}}), kBody, s, kNow));
}

}  // namespace
}  // namespace pelorin::server
