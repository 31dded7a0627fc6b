// What a client can make the service hold, through the real binary and raw sockets: request
// bodies over the limit, slow or half-sent requests, floods of connections, and a stop while
// they are open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

const std::string kAlert = R"({"state":"alerting","ruleId":1})";

std::string ForwardHead(const std::string& room, const std::string& framing) {
  return "POST /api/v0/forward?roomId=" + room + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n";
}

std::string ChunkOf(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

std::string Chunk(size_t n) { return ChunkOf(std::string(n, ' ')); }

// A body of exactly `n` bytes that forwards: the alert, padded with blanks.
std::string AlertOfSize(size_t n) { return kAlert + std::string(n - kAlert.size(), ' '); }

TEST(Bounds, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  constexpr int kLimit = 4096;
  Service s(Env{{"VOK_SERVER_MAX_BODY_BYTES", std::to_string(kLimit)}});
  ASSERT_TRUE(s.WaitReady());
  const std::string kRefused = "413 Request Entity Too Large: request body too large";
  struct Case {
    const char* name;
    std::string first;   // sent at once
    std::string second;  // sent once nothing has been answered to `first`; "" for none
    int want_status;
  } cases[] = {
      // The answer comes although no body byte is ever sent.
      {"length over the limit", ForwardHead("!big", "Content-Length: 4097\r\n"), "", 413},
      {"length over the limit, waiting for 100 Continue",
       ForwardHead("!big", "Content-Length: 100000000000\r\nExpect: 100-continue\r\n"), "", 413},
      {"chunked, passing the limit in its second chunk",
       ForwardHead("!big", "Transfer-Encoding: chunked\r\n") + Chunk(3000),
       Chunk(1097), 413},
      {"chunked, one chunk's size over the limit",
       ForwardHead("!big", "Transfer-Encoding: chunked\r\n") + "1001\r\n", "", 413},
      {"length at the limit",
       ForwardHead("!length", "Content-Length: 4096\r\n") + AlertOfSize(kLimit), "", 200},
      {"chunked at the limit",
       ForwardHead("!chunked", "Transfer-Encoding: chunked\r\n") + ChunkOf(kAlert),
       Chunk(kLimit - kAlert.size()) + "0\r\n\r\n", 200},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(s.port());
    client.Send(c.first);
    if (!c.second.empty()) {
      EXPECT_FALSE(client.Read(300));  // nothing answered yet
      client.Send(c.second);
    }
    std::optional<RawResponse> r = client.Read();
    ASSERT_TRUE(r) << s.Log();
    EXPECT_EQ(r->status, c.want_status);
    if (c.want_status == 413) {
      ++refused;
      EXPECT_EQ(r->body, kRefused);
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  // Counted as failed forwards, each with its line; nothing of them is posted.
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), std::to_string(refused));
  EXPECT_EQ(Count(s.Log(), "http: request body too large (over 4096 bytes)\n"),
            static_cast<size_t>(refused));
  EXPECT_TRUE(s.Events("!big").empty());
  EXPECT_EQ(s.Events("!length").size(), 1u);
  EXPECT_EQ(s.Events("!chunked").size(), 1u);
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
}

TEST(Bounds, ASenderStillSendingItsBodyReadsTheRefusal) {
  Service s(Env{{"VOK_SERVER_MAX_BODY_BYTES", "1024"}});
  ASSERT_TRUE(s.WaitReady());
  for (int i = 0; i < 5; ++i) {
    TcpClient client(s.port());
    client.Send(ForwardHead("!big", "Content-Length: 8388608\r\n"));
    std::thread sender([&client] { client.Send(std::string(8 << 20, ' ')); });
    std::optional<RawResponse> r = client.Read();
    client.ShutdownSend();
    sender.join();
    ASSERT_TRUE(r) << "attempt " << i;
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
}

}  // namespace
}  // namespace pelorin::testing
