// The memory one request takes, by the shape of its body, through the real binary: a fresh
// process per case gets one forward of B bytes on a raw socket, and the growth of its peak
// resident memory (VmHWM after the answer, less at ready) stays within 4 x B + 2 MiB, at two
// sizes of each shape; a group body posted again (an update of its root) too.
#include <gtest/gtest.h>

#include <functional>

#include "support/service.h"

namespace pelorin::testing {
namespace {

// Sanitizers keep shadow memory beside each allocation: peak memory is then reported but not
// held to the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// `head`, then items made by `item(i)` joined by commas while the whole stays within `size`
// bytes, blanks up to `size` (an item may be longer than the bound's slack), then `tail`.
std::string Fill(size_t size, const std::string& head, const std::function<std::string(size_t)>& item,
                 const std::string& tail) {
  // The size must be at least that of head and tail together, or the unsigned subtraction for the
  // blanks wraps around. With size 12, head "[", items "{}" and tail "]", three items fit and two
  // blanks follow: "[{},{},{}  ]".
  std::string out = head;
  for (size_t i = 0;; ++i) {
    // The comma is part of the measured text, so the limit below counts it too.
    std::string next = (i > 0 ? "," : "") + item(i);
    if (out.size() + next.size() + tail.size() > size) break;
    out += next;
  }
  // Blanks before a closing bracket are legal JSON, so the body gets its exact size without
  // changing its meaning.
  out.append(size - out.size() - tail.size(), ' ');
  return out + tail;
}

// This leaves the alerts array open, so each group shape has to close it with "]}". The test also
// recognises group bodies by this prefix when it picks the ones to post twice.
const std::string kGroup = R"({"status":"firing","groupKey":"k","alerts":[)";
// This ends in a comma, so a shape built on it must add at least one more member before the
// closing brace.
const std::string kLegacy = R"({"state":"alerting","ruleId":1,)";

struct Shape {
  const char* name;
  // A function and not a finished string, so that one entry serves both sizes and only the body
  // under test is held in memory.
  std::function<std::string(size_t size)> body;
};

const Shape kShapes[] = {
    {"empty alert objects",
     [](size_t n) { return Fill(n, kGroup, [](size_t) { return "{}"; }, "]}"); }},
    {"nested empty arrays in a legacy body",
     [](size_t n) { return Fill(n, kLegacy + R"("junk":[)", [](size_t) { return "[[]]"; }, "]}"); }},
    {"equal small alerts",
     [](size_t n) {
       return Fill(n, kGroup,
                   [](size_t) { return R"({"status":"firing","labels":{"alertname":"a","host":"h"}})"; },
                   "]}");
     }},
    {"distinct alerts, every other one resolved",
     [](size_t n) {
       // The index in the host label makes each alert distinct, and odd indexes are the resolved
       // ones.
       return Fill(n, kGroup,
                   [](size_t i) {
                     return std::string(R"({"status":")") + (i % 2 ? "resolved" : "firing") +
                            R"(","labels":{"alertname":"a","host":"h)" + std::to_string(i) +
                            R"("},"startsAt":"2026-12-21T06:24:00Z"})";
                   },
                   "]}");
     }},
    {"one long legacy message",
     [](size_t n) { return kLegacy + R"("message":")" + std::string(n - kLegacy.size() - 13, 'm') + "\"}"; }},
    {"one long alert summary",
     [](size_t n) {
       // The 50 is the fixed JSON around the text: 45 bytes from the alert's opening brace to the
       // quote before the summary, and 5 bytes to close. The body is therefore exactly n bytes
       // long.
       return kGroup + R"({"status":"firing","annotations":{"summary":")" +
              std::string(n - kGroup.size() - 50, 's') + "\"}}]}";
     }},
    {"one alert of many labels",
     [](size_t n) {
       return Fill(n, kGroup + R"({"status":"firing","labels":{)",
                   [](size_t i) {
                     // The first item is the alert name and the later ones are l1, l2 and so on,
                     // so no key repeats within the object.
                     return i == 0 ? std::string(R"("alertname":"a")")
                                   : "\"l" + std::to_string(i) + "\":\"v\"";
                   },
                   "}}]}");
     }},
    {"distinct alerts of 300 labels",
     [](size_t n) {
       return Fill(n, kGroup,
                   [](size_t i) {
                     std::string a = R"({"status":"firing","startsAt":"2026-12-21T06:24:00Z","labels":{"alertname":"a","host":"h)" +
                                     std::to_string(i) + "\"";
                     // The label names repeat from alert to alert but not within one. Each alert
                     // takes over 3 kB, and the remainder too short for another is filled with
                     // blanks.
                     for (int l = 0; l < 300; ++l) a += ",\"l" + std::to_string(l) + "\":\"v\"";
                     return a + "}}";
                   },
                   "]}");
     }},
    {"distinct alerts of hidden labels up to the map's cap",
     [](size_t n) {
       return Fill(n, kGroup,
                   [](size_t i) {
                     std::string a = R"({"status":"firing","labels":{"alertname":"a","__host":"h)" +
                                     std::to_string(i) + "\"";
                     // Empty values keep a label cheap in the body, at 11 bytes for one such as
                     // ,"__123":"", so there are many map entries for each byte sent.
                     for (int l = 0; l < 700; ++l) a += ",\"__" + std::to_string(l) + "\":\"\"";
                     return a + "}}";
                   },
                   "]}");
     }},
    {"one long alert summary of invalid UTF-8",
     [](size_t n) {
       // The byte 0xff never occurs in valid UTF-8. Wherever each such byte is replaced by U+FFFD,
       // one byte becomes three, which uses up much of a bound of four times the body.
       return kGroup + R"({"status":"firing","annotations":{"summary":")" +
              std::string(n - kGroup.size() - 50, '\xff') + "\"}}]}";
     }},
    {"one long legacy message of invalid UTF-8",
     [](size_t n) { return kLegacy + R"("message":")" + std::string(n - kLegacy.size() - 13, '\xff') + "\"}"; }},
    {"distinct alerts of invalid UTF-8 texts",
     [](size_t n) {
       return Fill(n, kGroup,
                   [](size_t i) {
                     // Five fields of each alert carry this run, 320 bad bytes in all. The index
                     // in front of it keeps fingerprint and host distinct.
                     const std::string bad(64, '\xfe');
                     return R"({"status":"firing","fingerprint":")" + std::to_string(i) + bad +
                            R"(","startsAt":")" + bad + R"(","generatorURL":")" + bad +
                            R"(","labels":{"alertname":")" + bad + R"(","host":")" +
                            std::to_string(i) + bad + R"("}})";
                   },
                   "]}");
     }},
    {"distinct alerts of a long start time of invalid UTF-8",
     [](size_t n) {
       return Fill(n, kGroup,
                   [](size_t i) {
                     // The start time is 200 bytes that form no date, and the alert has no status.
                     // Only the label h tells the alerts apart.
                     return R"({"labels":{"h":")" + std::to_string(i) + R"("},"startsAt":")" +
                            std::string(200, '\xfd') + "\"}";
                   },
                   "]}");
     }},
    {"distinct alerts named in invalid UTF-8",
     [](size_t n) {
       return Fill(n, kGroup,
                   [](size_t i) {
                     return R"({"status":"firing","labels":{"alertname":")" + std::to_string(i) +
                            std::string(330, '\xfc') + "\"}}";
                   },
                   "]}");
     }},
    {"distinct alerts of a fingerprint only",
     [](size_t n) {
       // The first of these alerts is just 19 bytes long, which gives very many distinct alerts
       // for the size of the body.
       return Fill(n, kGroup, [](size_t i) { return R"({"fingerprint":")" + std::to_string(i) + "\"}"; }, "]}");
     }},
    {"legacy evalMatches",
     [](size_t n) { return Fill(n, kLegacy + R"("evalMatches":[)", [](size_t) { return R"({"value":1})"; }, "]}"); }},
};

TEST(Memory, OneRequestsPeakFollowsItsBodyWhateverItsShape) {
  DevHomeserver homeserver;
  std::string table = "\n| shape | body | peak RSS growth | bound | x body |\n|---|---|---|---|---|\n";
  // Two sizes separate fixed cost from growth. The bound is 6 MiB for a 1 MiB body and 34 MiB for
  // 8 MiB, so the constant part matters much less at the larger size.
  for (size_t mib : {size_t{1}, size_t{8}}) {
    for (const Shape& shape : kShapes) {
      // Built in the test's own process, so its memory does not count towards the measured one.
      const std::string body = shape.body(mib << 20);
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(mib) + " MiB");
      ASSERT_LE(body.size(), mib << 20);
      // A body far below the nominal size would make its row in the table misleading.
      ASSERT_GE(body.size(), (mib << 20) - 200);
      // The homeserver is shared by all cases, but the service is new each time, because a peak
      // left by an earlier shape would hide the growth of this one.
      Service s(homeserver, {});
      ASSERT_TRUE(s.WaitReady());
      const pid_t pid = s.process().pid();
      // VmHWM is a high-water mark that does not fall when memory is freed. Reading it at ready
      // takes the cost of starting up out of the result.
      const long ready_peak = ProcStatusKiB(pid, "VmHWM");
      TcpClient client(s.port());
      client.Send("POST /api/v0/forward?roomId=!shapes:x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
      std::optional<RawResponse> r = client.Read(30000);
      ASSERT_TRUE(r) << s.Log();
      EXPECT_EQ(r->status, 200) << r->body;
      const double growth = static_cast<double>(ProcStatusKiB(pid, "VmHWM") - ready_peak) * 1024;
      const double bound = 4.0 * static_cast<double>(body.size()) + (2 << 20);
      char row[200];
      std::snprintf(row, sizeof row, "| %s | %zu MiB | %.1f MiB | %.1f MiB | %.2f |\n", shape.name,
                    mib, growth / (1 << 20), bound / (1 << 20),
                    growth / static_cast<double>(body.size()));
      table += row;
      // The row is already in the table and the check is not fatal, so one shape over the bound
      // still leaves the other measurements to compare.
      if (!kSanitized) {
        EXPECT_LE(growth, bound);
      }
      if (body.starts_with(kGroup)) {
        // Again into the same room: an update of the group's root (the filed snapshot read back,
        // the changes against it, an edit). Its own peak, from the process's resident memory
        // before it: the peak is reset first (clear_refs 5).
        std::FILE* clear = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
        ASSERT_NE(clear, nullptr);
        std::fputs("5", clear);
        // Closing flushes the buffered "5" to the kernel. Until then the old peak would still
        // stand.
        std::fclose(clear);
        // This baseline includes whatever the first request left resident, so only the extra
        // memory of the update is measured.
        const long before = ProcStatusKiB(pid, "VmRSS");
        // The same connection is used again, which works because the first answer has been read.
        client.Send("POST /api/v0/forward?roomId=!shapes:x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        std::optional<RawResponse> again = client.Read(30000);
        ASSERT_TRUE(again) << s.Log();
        EXPECT_EQ(again->status, 200) << again->body;
        const double update = static_cast<double>(ProcStatusKiB(pid, "VmHWM") - before) * 1024;
        std::snprintf(row, sizeof row, "| %s, again (an update) | %zu MiB | %.1f MiB | %.1f MiB | %.2f |\n",
                      shape.name, mib, update / (1 << 20), bound / (1 << 20),
                      update / static_cast<double>(body.size()));
        table += row;
        if (!kSanitized) {
          EXPECT_LE(update, bound);
        }
      }
      EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
    }
  }
  // Printed once after all the cases, so the table comes out in one piece.
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace pelorin::testing
