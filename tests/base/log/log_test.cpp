#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/stderr.h"

namespace pelorin::log {
namespace {

using testing::CapturedStderr;

// Lines from many threads at once, short ones (no lock) and ones longer than PIPE_BUF (under the
// lock), each come out whole and once: "<time> t<thread> n<seq> <filler of the given length>".
TEST(Log, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 400;
  const std::vector<size_t> lengths = {0, 40, 500, 4000, 5000, 20000};
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &lengths] {
      for (int n = 0; n < kLines; ++n) {
        size_t length = lengths[static_cast<size_t>(n + t) % lengths.size()];
        std::string filler(length, static_cast<char>('a' + t));
        if (n % 2 == 0) {
          Printf("t%d n%d %s", t, n, filler.c_str());
        } else {
          Print("t" + std::to_string(t) + " n" + std::to_string(n) + " " + filler);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = captured.Finish();

  const std::regex head_form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d) n(\d+) )");
  std::map<std::pair<int, int>, int> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    std::string head = line.substr(0, line.find(' ', line.find(" n") + 1) + 1);
    ASSERT_TRUE(std::regex_match(head, m, head_form)) << "mixed line: " << line.substr(0, 120);
    int t = std::stoi(m[1]), n = std::stoi(m[2]);
    std::string filler = line.substr(head.size());
    size_t want = lengths[static_cast<size_t>(n + t) % lengths.size()];
    ASSERT_EQ(filler, std::string(want, static_cast<char>('a' + t))) << "t" << t << " n" << n;
    ++seen[{t, n}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "t" << key.first << " n" << key.second;
}

// What vsnprintf makes of a format: the text Printf's lines must carry.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

// Printf writes what vsnprintf makes of the format, after the time prefix and with one line end,
// for the conversions it formats itself and for those it leaves to vsnprintf, at the size where
// a line no longer fits its stack buffer.
TEST(Log, PrintfWritesWhatPrintfFormats) {
  const std::string fill(480, 'x');  // with a 20-byte prefix, near the 512-byte buffer
  const char* none = nullptr;
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;
  };
#define PRINTF_CASE(...) Case{#__VA_ARGS__, [&] { Printf(__VA_ARGS__); }, Sprintf(__VA_ARGS__)}
  const Case cases[] = {
      PRINTF_CASE("alert received (%s) - forwarding to room: %s", "1.12.3.7", "!r:example.org"),
      PRINTF_CASE("%s", ""),
      PRINTF_CASE("%s|%s", none, "after a null"),
      PRINTF_CASE("%d %d %d", 0, -2147483647 - 1, 2147483647),
      PRINTF_CASE("%lld %lld", -9223372036854775807LL - 1, 9223372036854775807LL),
      PRINTF_CASE("%zu %zu", size_t{0}, ~size_t{0}),
      PRINTF_CASE("100%% of %s%%", "it"),
      PRINTF_CASE("ends with its own line end\n"),
      PRINTF_CASE("two line ends\n\n"),
      PRINTF_CASE("%s\n", "a value ending the line"),
      // Left to vsnprintf: flags, width, precision, other conversions.
      PRINTF_CASE("[%5s] [%-4d] [%.2s] [%.*s]", "ab", 7, "abc", 1, "xyz"),
      PRINTF_CASE("%x %u %c %ld %s", 255u, 3u, 'c', -4L, "tail"),
      PRINTF_CASE("%s then %5d", "plain first", 42),
      // Around the buffer's end, in both ways of formatting.
      PRINTF_CASE("%s", fill.substr(0, 489).c_str()),
      PRINTF_CASE("%s", fill.substr(0, 490).c_str()),
      PRINTF_CASE("%s", fill.substr(0, 491).c_str()),
      PRINTF_CASE("%s%d", fill.substr(0, 489).c_str(), 1),
      PRINTF_CASE("%s%d", fill.substr(0, 489).c_str(), 12),
      PRINTF_CASE("%s%2d", fill.substr(0, 489).c_str(), 1),
      PRINTF_CASE("%s%2d", fill.substr(0, 488).c_str(), 1),
      PRINTF_CASE("%s %s", fill.c_str(), fill.c_str()),
  };
#undef PRINTF_CASE
  const std::regex prefix_form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr captured;
    c.log();
    std::string line = captured.Finish();
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), prefix_form)) << line.substr(0, 20);
    std::string want = c.want;
    if (want.empty() || want.back() != '\n') want += '\n';
    EXPECT_EQ(line.substr(20), want);
  }
}

TEST(Log, EscapeControl) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x01\x7f", 2), "\\x01\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above ASCII are kept
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

// The plain runs between escapes are kept whole, at the start, the end and between neighbours.
TEST(Log, EscapeControlAroundRuns) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"\n", "\\n"},
      {"\nstarts", "\\nstarts"},
      {"ends\r\n", "ends\\r\\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\t~\x7f\x80", "\\t\\t~\\x7f\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

// Standard error sent into a datagram socket pair for the test's length, so that every write()
// arrives as one record of its own.
class CapturedWrites {
 public:
  CapturedWrites() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      std::string buf(65536, '\0');
      ssize_t n;
      while ((n = ::recv(read_end_, buf.data(), buf.size(), 0)) > 0) writes_.push_back(buf.substr(0, static_cast<size_t>(n)));
    });
  }
  std::vector<std::string> Finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
    return writes_;
  }

 private:
  int saved_ = -1, read_end_ = -1;
  std::thread reader_;
  std::vector<std::string> writes_;
};

// Held lines go out together when flushed, in order with a long line and with the lines written
// at once, never more than PIPE_BUF bytes in one write, and the rest when the thread ends.
TEST(Log, HeldLinesAreWrittenTogether) {
  struct Loop {
    int arranged = 0;  // flushes asked for
    bool busy = true;  // whether the loop takes lines to hold
  } loop;
  const std::string long_line(5000, 'L');
  const std::string mid_line(1500, 'm');
  CapturedWrites captured;
  std::thread([&] {
    HoldLines(
        [](void* l) {
          auto* self = static_cast<Loop*>(l);
          if (!self->busy) return false;
          ++self->arranged;
          return true;
        },
        &loop);
    Print("a1");
    Printf("a%d", 2);
    FlushHeld();
    FlushHeld();  // nothing held: nothing written
    Print("b1");
    Print(long_line);  // what is held goes first, then the long line on its own
    Print("c1");
    Print("c2");
    loop.busy = false;
    Print("c3");  // more for a first batch is held regardless
    FlushHeld();
    Print("d1");  // an idle loop writes at once
    Print("d2");
    loop.busy = true;
    for (int i = 0; i < 4; ++i) Print(mid_line);  // more than PIPE_BUF: split between lines
    Print("e1");  // held at the thread's end: written then
  }).join();
  std::vector<std::string> writes = captured.Finish();
  for (std::string& w : writes) {
    if (w.find(long_line) == std::string::npos) {
      EXPECT_LE(w.size(), static_cast<size_t>(PIPE_BUF));
    }
    w = testing::StripLogTimes(w);
  }
  const std::string m = mid_line + "\n";
  const std::vector<std::string> want = {
      "a1\na2\n", "b1\n", long_line + "\n", "c1\nc2\nc3\n", "d1\n", "d2\n", m + m, m + m + "e1\n",
  };
  EXPECT_EQ(writes, want);
  EXPECT_EQ(loop.arranged, 5);  // a, b, c and the two batches of m
}

}  // namespace
}  // namespace pelorin::log
