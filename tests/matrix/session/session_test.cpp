// The Matrix writer's traffic (session, transport and contents together), byte for byte, against
// the development homeserver on loopback.
#include "matrix/session/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <utility>
#include <filesystem>
#include <regex>
#include <set>
#include <boost/asio/detached.hpp>

#include "support/await.h"
#include "support/devhomeserver.h"

namespace pelorin::matrix {
namespace {

namespace asio = boost::asio;
using testing::Await;
using testing::DevHomeserver;
using nlohmann::json;

std::shared_ptr<WriteCloser> Login(const std::string& homeserver) {
  ::testing::internal::CaptureStderr();
  auto wc = NewMatrixWriteCloser("pelorin", "pelorin-dev-password", homeserver);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("starting matrix client ...\n"), std::string::npos);
  EXPECT_TRUE(wc) << (wc ? "" : wc.error().text());
  return wc ? *wc : nullptr;
}

std::string Header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    for (char& c : n) c = static_cast<char>(std::tolower(c));
    if (n == name) return h[1];
  }
  return "<absent>";
}

TEST(MatrixWriter, LoginPostsReplyReactLogoutOnTheWire) {
  DevHomeserver hs;
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  // The three posts run one after another on one event loop, as a worker's requests do.
  std::vector<std::string> errors;
  auto posts = [&]() -> asio::awaitable<int> {
    auto sent = co_await w->Send("!opaque:server", "plain <&>", "<b>html</b>");
    if (!sent) errors.push_back(sent.error().text());
    auto reply = co_await w->Reply("!opaque:server", "$ev1_dev", "re", "<i>re</i>");
    if (!reply) errors.push_back(reply.error().text());
    auto react = co_await w->React("!opaque:server", "$ev1_dev", "\xE2\x9C\x85");
    if (!react) errors.push_back(react.error().text());
    co_return 0;
  };
  Await(posts());
  EXPECT_TRUE(errors.empty()) << errors[0];
  ASSERT_TRUE(wc->Close());

  json reqs = hs.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string ua = "pelorin/" PELORIN_PROJECT_VERSION;

  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/_matrix/client/r0/login");
  EXPECT_EQ(reqs[0]["body"],
            R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"pelorin"},)"
            R"("password":"pelorin-dev-password","refresh_token":true})");
  EXPECT_EQ(Header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(Header(reqs[0], "user-agent"), ua);
  EXPECT_EQ(Header(reqs[0], "authorization"), "<absent>");
  EXPECT_EQ(Header(reqs[0], "expect"), "<absent>");

  static const std::regex txn(R"(pelorin_[0-9]{19}_([0-9]+))");
  auto check_post = [&](const json& r, const std::string& type, int counter) {
    EXPECT_EQ(r["method"], "PUT");
    std::string target = r["target"];
    std::string prefix = "/_matrix/client/r0/rooms/%21opaque:server/send/" + type + "/";
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    std::smatch m;
    std::string id = target.substr(prefix.size());
    ASSERT_TRUE(std::regex_match(id, m, txn)) << id;
    EXPECT_EQ(m[1], std::to_string(counter));
    EXPECT_EQ(Header(r, "authorization"), "Bearer syt_dev_1");
    EXPECT_EQ(Header(r, "content-type"), "application/json");
    EXPECT_EQ(Header(r, "user-agent"), ua);
  };
  check_post(reqs[1], "m.room.message", 1);
  EXPECT_EQ(reqs[1]["body"],
            R"({"msgtype":"m.text","body":"plain \u003c\u0026\u003e","format":"org.matrix.custom.html",)"
            R"("formatted_body":"\u003cb\u003ehtml\u003c/b\u003e"})");
  check_post(reqs[2], "m.room.message", 2);
  EXPECT_EQ(reqs[2]["body"],
            R"({"msgtype":"m.text","body":"re","format":"org.matrix.custom.html",)"
            R"("formatted_body":"\u003ci\u003ere\u003c/i\u003e","m.relates_to":)"
            R"({"m.in_reply_to":{"event_id":"$ev1_dev"},"rel_type":"m.reference","event_id":"$ev1_dev"}})");
  check_post(reqs[3], "m.reaction", 3);
  EXPECT_EQ(reqs[3]["body"],
            "{\"m.relates_to\":{\"rel_type\":\"m.annotation\",\"event_id\":\"$ev1_dev\",\"key\":\"\xE2\x9C\x85\"}}");

  EXPECT_EQ(reqs[4]["method"], "POST");
  EXPECT_EQ(reqs[4]["target"], "/_matrix/client/r0/logout");
  EXPECT_EQ(reqs[4]["body"], "");
  EXPECT_EQ(Header(reqs[4], "content-type"), "<absent>");
  EXPECT_EQ(Header(reqs[4], "authorization"), "Bearer syt_dev_1");
  EXPECT_EQ(hs.Stats()["active_tokens"], 0);
  // One kept-alive connection carried the three posts, another the login and the logout.
  EXPECT_EQ(hs.Stats()["api_connections"], 2);
}

TEST(MatrixWriter, OmittedMembers) {
  DevHomeserver hs;
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  ASSERT_TRUE(Await(w->Send("r", "", "")));
  ASSERT_TRUE(Await(w->React("r", "$e", "")));
  ASSERT_TRUE(Await(w->Reply("r", "", "b", "")));
  json reqs = hs.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["body"], R"({"msgtype":"m.text","body":"","format":"org.matrix.custom.html"})");
  EXPECT_EQ(reqs[2]["body"], R"({"m.relates_to":{"rel_type":"m.annotation","event_id":"$e"}})");
  EXPECT_EQ(reqs[3]["body"],
            R"({"msgtype":"m.text","body":"b","format":"org.matrix.custom.html",)"
            R"("m.relates_to":{"m.in_reply_to":{},"rel_type":"m.reference"}})");
}

TEST(MatrixWriter, EditOnTheWire) {
  DevHomeserver hs;
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  ASSERT_TRUE(Await(w->Send("!r", "old", "<b>old</b>")));
  auto edited = Await(w->Edit("!r", "$ev1_dev", "new <&>", "<b>new</b>"));
  ASSERT_TRUE(edited) << edited.error().text();
  ASSERT_TRUE(Await(w->Edit("!r", "$ev1_dev", "plain", "")));
  json reqs = hs.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2]["body"],
            R"({"msgtype":"m.text","body":"* new \u003c\u0026\u003e","format":"org.matrix.custom.html",)"
            R"("formatted_body":"* \u003cb\u003enew\u003c/b\u003e","m.new_content":)"
            R"({"msgtype":"m.text","body":"new \u003c\u0026\u003e","format":"org.matrix.custom.html",)"
            R"("formatted_body":"\u003cb\u003enew\u003c/b\u003e"},)"
            R"("m.relates_to":{"rel_type":"m.replace","event_id":"$ev1_dev"}})");
  EXPECT_EQ(reqs[3]["body"],
            R"({"msgtype":"m.text","body":"* plain","format":"org.matrix.custom.html","m.new_content":)"
            R"({"msgtype":"m.text","body":"plain","format":"org.matrix.custom.html"},)"
            R"("m.relates_to":{"rel_type":"m.replace","event_id":"$ev1_dev"}})");
  json original = hs.Events()["!r"][0];
  EXPECT_EQ(original["edits"], json::array({"$ev2_dev", "$ev3_dev"}));
  EXPECT_EQ(original["current"]["body"], "plain");
}

// A post under the caller's transaction ID, made again, is the same event: the homeserver
// stores it once and answers the first event's ID.
TEST(MatrixWriter, CallersTransactionIDOnTheWire) {
  DevHomeserver hs;
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  MessageEvent e{MessageEvent::Relation::kNone, "", "", "once", "", Mentions{}};
  e.transactionID = "pelorin_l0a1b";
  auto first = Await(w->SendMessage("!r", e));
  auto again = Await(w->SendMessage("!r", e));
  auto reacted = Await(w->React("!r", "$ev1_dev", "k", "pelorin_l2c3d"));
  auto reactedAgain = Await(w->React("!r", "$ev1_dev", "k", "pelorin_l2c3d"));
  ASSERT_TRUE(first && again && reacted && reactedAgain);
  EXPECT_EQ(again->EventID, first->EventID);
  EXPECT_EQ(reactedAgain->EventID, reacted->EventID);
  EXPECT_EQ(hs.Events()["!r"].size(), 2u);
  json reqs = hs.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(reqs[i]["target"], "/_matrix/client/r0/rooms/%21r/send/m.room.message/pelorin_l0a1b");
  }
  EXPECT_EQ(reqs[3]["target"], "/_matrix/client/r0/rooms/%21r/send/m.reaction/pelorin_l2c3d");
}

TEST(MatrixWriter, HomeserverSettingForms) {
  DevHomeserver hs;
  const std::string hostport = "127.0.0.1:" + std::to_string(hs.port());
  for (std::string base : {"/base", "/base/", "/base//"}) {
    hs.Reset();
    hs.Script({{"path", "/base/_matrix/client/r0/login"}, {"status", 200},
               {"body", R"({"access_token":"t","user_id":"@u:x"})"}});
    auto wc = NewMatrixWriteCloser("u", "p", "http://" + hostport + base);
    ASSERT_TRUE(wc) << base << ": " << wc.error().text();
    EXPECT_EQ(hs.Requests()[0]["target"], "/base/_matrix/client/r0/login") << base;
  }
  // A trailing slash without a path adds no second slash; the scheme is case-insensitive.
  for (const std::string& form : {"http://" + hostport + "/", "HTTP://" + hostport}) {
    hs.Reset();
    EXPECT_TRUE(NewMatrixWriteCloser("pelorin", "pelorin-dev-password", form)) << form;
    EXPECT_EQ(hs.Requests()[0]["target"], "/_matrix/client/r0/login") << form;
  }
  struct Bad {
    std::string setting, want;
  } bad[] = {
      {"ftp://host", "parse \"ftp://host\": unsupported scheme"},
      {"https://", "parse \"https://\": missing host"},
      {"host?x=1", "parse \"host?x=1\": a query or fragment is not supported in the homeserver URL"},
      {"ho st", "parse \"ho st\": invalid character in URL"},
  };
  for (const Bad& b : bad) {
    ::testing::internal::CaptureStderr();
    auto wc = NewMatrixWriteCloser("u", "p", b.setting);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(wc) << b.setting;
    EXPECT_EQ(wc.error().text(), b.want);
  }
}

TEST(MatrixWriter, ErrorTexts) {
  DevHomeserver hs;
  {
    ::testing::internal::CaptureStderr();
    auto wc = NewMatrixWriteCloser("pelorin", "wrong", hs.url());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(wc);
    EXPECT_EQ(wc.error().text(),
              "failed to POST /_matrix/client/r0/login: M_FORBIDDEN (HTTP 403): Invalid username or "
              "password");
    EXPECT_EQ(wc.error().text().find("wrong"), std::string::npos);
  }
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  const std::string room = "!opaque:server";
  const std::string path_re = "/_matrix/client/r0/rooms/!opaque:server/send/m\\.room\\.message/pelorin_[0-9]+_[0-9]+";
  struct Case {
    const char* name;
    json rule;
    std::string want;  // a regular expression for the whole text, or "" for success
  } cases[] = {
      {"502 with a page", {{"status", 502}, {"content_type", "text/html"}, {"body", "<html>bad</html>"}},
       "failed to PUT " + path_re + ": 502 502 Bad Gateway\n<html>bad</html>"},
      {"500 with errcode", {{"status", 500}, {"body", R"({"errcode":"M_UNKNOWN","error":"boom"})"}},
       "failed to PUT " + path_re + ": M_UNKNOWN \\(HTTP 500\\): boom"},
      {"errcode not a string", {{"status", 400}, {"body", R"({"errcode":5,"error":"x"})"}},
       "failed to PUT " + path_re + ": 400 400 Bad Request\n\\{\"errcode\":5,\"error\":\"x\"\\}"},
      {"200 with an empty body", {{"status", 200}, {"body", ""}, {"action", "respond"}},
       ""},  // a 200 rule without body means: a delay only, so answered by the homeserver itself
      {"200 with null", {{"status", 201}, {"body", "null"}},
       "failed to unmarshal response body: the answer is null and names no event"},
      {"200 with an empty object", {{"status", 201}, {"body", "{}"}}, ""},
      {"200 not JSON", {{"status", 201}, {"body", ""}},
       "failed to unmarshal response body: json: unexpected end of input"},
      {"200 event_id not a string", {{"status", 201}, {"body", R"({"event_id":1})"}},
       "failed to unmarshal response body: json: cannot decode number into text member \"event_id\" of the send answer"},
      // libcurl sends a request once more when a reused kept-alive connection closes before any
      // byte of the answer (a stale connection), so the reset must meet both attempts.
      {"connection reset", {{"action", "reset"}, {"times", 2}}, "request error: .+"},
      {"garbage answer", {{"action", "garbage"}}, "request error: .+"},
      {"truncated body", {{"action", "truncate"}, {"status", 200}, {"body", "{\"ev"}},
       "failed to read response body: .+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hs.Reset();  // an attempt that a rule did not meet (see "connection reset") must not linger
    json rule = c.rule;
    rule["method"] = "PUT";
    rule["path"] = "/_matrix/client/r0/rooms/";
    if (!rule.contains("times")) rule["times"] = 1;
    hs.Script(rule);
    auto r = Await(w->Send(room, "b", "f"));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      if (std::string(c.name) == "200 with an empty object") {
        EXPECT_EQ(r->EventID, "");
      }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(r.error().text(), std::regex(c.want))) << r.error().text();
    EXPECT_EQ(r.error().text().find("syt_dev"), std::string::npos);
  }
  // After the logout the token is gone; a refused connection is a request error.
  ASSERT_TRUE(wc->Close());
  auto after = Await(w->Send(room, "b", "f"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(std::regex_match(after.error().text(),
                               std::regex("failed to PUT " + path_re + ": M_UNKNOWN_TOKEN \\(HTTP 401\\): .*")))
      << after.error().text();
  hs.process().Signal(SIGKILL);
  hs.process().Wait();
  auto refused = Await(w->Send(room, "b", "f"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("request error: ", 0), 0u) << refused.error().text();
}

TEST(MatrixWriter, SendAnswersAndTheirEventIDs) {
  // The event ID of a 200 answer, in the compact form homeservers write and in every other.
  DevHomeserver hs;
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  const std::string unmarshal = "failed to unmarshal response body: ";
  struct Case {
    std::string body;
    std::string id;     // the event ID when it succeeds
    std::string error;  // else the error text
  } cases[] = {
      {R"({"event_id":"$YUwRidLecu:example.com"})", "$YUwRidLecu:example.com", ""},
      {R"({"event_id":"$aBc-_09+/=~ !#%&'()*,.;<>?@[]^`{|}"})", "$aBc-_09+/=~ !#%&'()*,.;<>?@[]^`{|}", ""},
      {R"({"event_id":""})", "", ""},
      {R"({"event_id":"a\"b"})", "a\"b", ""},
      {R"({"event_id":"\u0041b\/"})", "Ab/", ""},
      {"{\"event_id\":\"caf\xC3\xA9\"}", "caf\xC3\xA9", ""},
      {R"({"event_id":"a","event_id":"b"})", "b", ""},
      {R"({"event_id":"a","unsigned":{}})", "a", ""},
      {R"({"event_id": "a"})", "a", ""},
      {" {\"event_id\":\"a\"}\n", "a", ""},
      {R"({"event_id":"})", "", unmarshal + "json: unexpected end of input in string"},
      {R"({"event_id":"a\"})", "", unmarshal + "json: unexpected end of input in string"},
      {"{\"event_id\":\"a\tb\"}", "",
       unmarshal + "json: invalid character byte 0x09 at offset 14 in string literal"},
      {R"({"event_id":"a"}x)", "",
       unmarshal + "json: invalid character 'x' at offset 16 after top-level value"},
      {R"({"event_id":"a"}})", "",
       unmarshal + "json: invalid character '}' at offset 16 after top-level value"},
      {R"({"event_id":null})", "", ""},
      {R"(["event_id","a"])", "", unmarshal + "json: cannot decode array into the send answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    hs.Reset();
    hs.Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"status", 200},
               {"body", c.body}, {"times", 1}});
    auto r = Await(w->Send("!r:x", "b", ""));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->EventID, c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(MatrixWriter, ParallelPostsGetDistinctCounters) {
  DevHomeserver hs;
  auto wc = Login(hs.url());
  ASSERT_TRUE(wc);
  auto w = wc->GetWriter();
  constexpr int kPosts = 64;
  asio::io_context io;
  int ok = 0;
  for (int i = 0; i < kPosts; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          Result<SendResult> r = co_await w->Send("!r:x", "b" + std::to_string(i), "");
          ok += r ? 1 : 0;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, kPosts);
  std::set<std::string> counters;
  for (const auto& r : hs.Requests()) {
    std::string t = r["target"];
    if (r["method"] == "PUT") counters.insert(t.substr(t.rfind('_') + 1));
  }
  EXPECT_EQ(counters.size(), static_cast<size_t>(kPosts));
  EXPECT_TRUE(counters.count("1") && counters.count(std::to_string(kPosts)));
}

// A throwaway CA and a server certificate for localhost, made with the openssl tool.
struct Certificates {
  std::filesystem::path dir;
  Certificates() {
    // A folder of its own: libcurl may keep the CA it read from a path, and would not see another
    // test's new CA written there.
    static int made = 0;
    dir = std::filesystem::temp_directory_path() /
          ("pelorin-tls-" + std::to_string(getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(dir);
    std::string d = dir.string();
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=pelorin-test-ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  ~Certificates() { std::filesystem::remove_all(dir); }
};

TEST(MatrixWriter, TlsVerifiesThePeerWithTheGivenCA) {
  Certificates certs;
  DevHomeserver hs({"--host", "127.0.0.1", "--tls-cert", (certs.dir / "server.pem").string(),
                    "--tls-key", (certs.dir / "server.key").string()});
  // No scheme: https is used, and host:port is read as such.
  const std::string setting = "localhost:" + std::to_string(hs.port());

  ::setenv("SSL_CERT_FILE", (certs.dir / "ca.pem").c_str(), 1);
  auto wc = Login(setting);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(wc);
  ASSERT_TRUE(Await(wc->GetWriter()->Send("!r:x", "over tls", "")));
  ASSERT_TRUE(wc->Close());

  // A certificate the client does not trust fails the start at once: another try would meet the
  // same certificate, so it is not waited out as an unreachable homeserver is.
  ::testing::internal::CaptureStderr();
  auto untrusted = NewMatrixWriteCloser("pelorin", "pelorin-dev-password", setting);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text().rfind("request error: ", 0), 0u) << untrusted.error().text();
  EXPECT_EQ(log.find("homeserver not ready"), std::string::npos) << log;
}

// The tests' own calls to a homeserver take the CA set when they are made, also after calls of
// the same process made without one (earlier tests'), and refuse its certificate once it is
// unset again.
TEST(TestCalls, TakeTheCASetAfterEarlierCalls) {
  DevHomeserver plain;
  EXPECT_EQ(plain.Stats()["api_connections"], 0);
  Certificates certs;
  DevHomeserver tls({"--host", "127.0.0.1", "--tls-cert", (certs.dir / "server.pem").string(),
                     "--tls-key", (certs.dir / "server.key").string()});
  const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/_dev/stats";
  ::setenv("SSL_CERT_FILE", (certs.dir / "ca.pem").c_str(), 1);
  std::string answer;
  try {
    answer = DevHomeserver::Fetch("GET", url);
  } catch (const std::runtime_error& e) {
    answer = e.what();
  }
  ::unsetenv("SSL_CERT_FILE");
  json stats = json::parse(answer, nullptr, false);
  ASSERT_TRUE(stats.is_object()) << answer;
  EXPECT_EQ(stats["api_connections"], 0);
  try {
    DevHomeserver::Fetch("GET", url);
    ADD_FAILURE() << "the certificate was taken with no CA set";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  EXPECT_EQ(plain.Stats()["api_connections"], 0);
}

TEST(MatrixWriter, TlsPostPastTheDeadlineFails) {
  Certificates certs;
  DevHomeserver hs({"--host", "127.0.0.1", "--tls-cert", (certs.dir / "server.pem").string(),
                    "--tls-key", (certs.dir / "server.key").string()});
  ::setenv("SSL_CERT_FILE", (certs.dir / "ca.pem").c_str(), 1);  // the test's calls too
  hs.Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"delay_ms", 6000},
             {"times", 1}});
  ClientSettings settings{"localhost:" + std::to_string(hs.port()), "", "pelorin",
                          "pelorin-dev-password"};
  settings.timeout = std::chrono::seconds(1);
  ::testing::internal::CaptureStderr();
  auto wc = NewMatrixWriteCloser(settings);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(wc) << wc.error().text();

  // The login's kept TLS connection carries nothing of the post: the post's own connection
  // (made on this loop) stalls after its handshake, and is given up at the deadline.
  auto start = std::chrono::steady_clock::now();
  Result<SendResult> late = Await((*wc)->GetWriter()->Send("!r:x", "late", ""));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "request error: no answer within the deadline of 1 s (VOK_MATRIX_TIMEOUT_SECONDS)");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(6));  // generous, and before the homeserver answers
  // The next post goes over a new connection, as the late one was closed.
  EXPECT_TRUE(Await((*wc)->GetWriter()->Send("!r:x", "in time", "")));
  EXPECT_TRUE((*wc)->Close());
  ::unsetenv("SSL_CERT_FILE");
}

// A kept session in memory; its record's bytes are a count of the writes. `onClaim` runs after a
// swap that claimed a refresh wrote, as another replica that ignores the claim would act then.
class MemoryKeeper : public SessionKeeper {
 public:
  std::function<void(MemoryKeeper&)> onClaim;
  std::optional<KeptSession> kept;
  int writes = 0;

  asio::awaitable<Result<std::optional<KeptSession>>> Load() override { co_return kept; }
  asio::awaitable<Result<void>> Save(KeptSession session) override {
    Put(std::move(session));
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::optional<KeptRead>>> Read() override {
    if (!kept) co_return std::optional<KeptRead>();
    co_return std::optional<KeptRead>(KeptRead{*kept, std::to_string(writes)});
  }
  asio::awaitable<Result<std::optional<std::string>>> Swap(std::string stored,
                                                           KeptSession next) override {
    if (!kept || stored != std::to_string(writes)) co_return std::optional<std::string>();
    const bool claim = !next.refreshingBy.empty();
    Put(std::move(next));
    std::string now = std::to_string(writes);
    if (claim && onClaim) std::exchange(onClaim, nullptr)(*this);
    co_return std::optional<std::string>(now);
  }
  void Put(KeptSession session) {
    kept = std::move(session);
    ++writes;
  }
};

// The development homeserver's bot user, its session kept in `keeper`.
ClientSettings KeptSettings(const DevHomeserver& hs, std::shared_ptr<MemoryKeeper> keeper) {
  ClientSettings settings;
  settings.homeserver = hs.url();
  settings.user = "pelorin";
  settings.password = "pelorin-dev-password";
  settings.keeper = std::move(keeper);
  return settings;
}

TEST(MatrixWriter, ARefusedRefreshTakesTheNewerTokensKept) {
  // Another holder of the kept session refreshes with its refresh token after this one claimed
  // the refresh, uses the new pair (so the homeserver refuses that refresh token from now on,
  // 403 M_FORBIDDEN as Synapse does) and keeps it: the refused refresh reads the kept session
  // again and takes the newer pair, while posting (the post goes out) and at start (no password
  // login, the kept session continues).
  for (bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "at start" : "while posting");
    DevHomeserver hs({"--token-lifetime-ms", "600000"});
    auto keeper = std::make_shared<MemoryKeeper>();
    ClientSettings settings = KeptSettings(hs, keeper);
    std::string theirs;
    auto meddle = [&](MemoryKeeper& k) {
      testing::Reply r = hs.Call("POST", "/_matrix/client/v1/refresh", "",
                        json{{"refresh_token", k.kept->refreshToken}});
      ASSERT_EQ(r.status, 200) << r.body.dump();
      theirs = r.body["access_token"];
      ASSERT_EQ(hs.Call("GET", "/_matrix/client/v3/account/whoami", theirs).status, 200);
      KeptSession newer = *k.kept;
      newer.accessToken = theirs;
      newer.refreshToken = r.body["refresh_token"];
      newer.refreshingBy.clear();
      newer.refreshingSinceMs = 0;
      k.Put(newer);
    };
    ::testing::internal::CaptureStderr();
    auto wc = NewMatrixWriteCloser(settings);
    ASSERT_TRUE(wc) << wc.error().text();
    hs.ExpireTokens();
    keeper->onClaim = meddle;
    if (atStart) {
      ASSERT_TRUE((*wc)->Close());
      wc = NewMatrixWriteCloser(settings);
      ASSERT_TRUE(wc) << wc.error().text();
    }
    Result<SendResult> sent = Await((*wc)->GetWriter()->Send("!r:x", "after the refusal", ""));
    ASSERT_TRUE((*wc)->Close());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sent) << sent.error().text() << "\n" << log;
    EXPECT_FALSE(theirs.empty()) << "the refresh was claimed";
    EXPECT_NE(log.find("refreshing the matrix access token failed: failed to POST "
                       "/_matrix/client/v1/refresh: M_FORBIDDEN (HTTP 403): refresh token isn't "
                       "valid anymore"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("took the matrix access token kept since by another start or replica"),
              std::string::npos)
        << log;
    EXPECT_EQ(hs.Stats()["logins"], 1) << log;
    json sends = hs.Sends();
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(Header(sends.back(), "authorization"), "Bearer " + theirs);
    EXPECT_EQ(keeper->kept->accessToken, theirs);
    EXPECT_EQ(keeper->kept->refreshingBy, "");
  }
}

TEST(MatrixWriter, AClaimOlderThanTheTimeoutIsTakenOver) {
  // A refresh claimed in the kept session by a start that stopped before it ended: a claim past
  // the timeout is taken over at once, a younger one once it is (the post waits meanwhile);
  // either way one refresh, and the new pair kept without a claim.
  struct Case {
    const char* name;
    std::chrono::milliseconds age;  // of the claim when the post meets the expiry
  } cases[] = {{"past the timeout", std::chrono::seconds(3)}, {"young", std::chrono::milliseconds(0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevHomeserver hs({"--token-lifetime-ms", "600000"});
    auto keeper = std::make_shared<MemoryKeeper>();
    ClientSettings settings = KeptSettings(hs, keeper);
    settings.timeout = std::chrono::seconds(1);
    ::testing::internal::CaptureStderr();
    auto wc = NewMatrixWriteCloser(settings);
    ASSERT_TRUE(wc) << wc.error().text();
    const std::string before = keeper->kept->accessToken;
    KeptSession claimed = *keeper->kept;
    claimed.refreshingBy = "a start that stopped";
    claimed.refreshingSinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch() - c.age)
                                    .count();
    keeper->Put(claimed);
    hs.ExpireTokens();
    Result<SendResult> sent = Await((*wc)->GetWriter()->Send("!r:x", "after the claim", ""));
    ASSERT_TRUE((*wc)->Close());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sent) << sent.error().text() << "\n" << log;
    int refreshes = 0;
    for (const json& r : hs.Requests()) refreshes += r["target"] == "/_matrix/client/v1/refresh";
    EXPECT_EQ(refreshes, 1);
    EXPECT_NE(keeper->kept->accessToken, before);
    EXPECT_EQ(keeper->kept->refreshingBy, "");
    EXPECT_EQ(Header(hs.Sends().back(), "authorization"), "Bearer " + keeper->kept->accessToken);
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace pelorin::matrix
