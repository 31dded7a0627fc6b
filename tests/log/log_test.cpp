#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::log {
namespace {

// Standard error sent into a pipe for the test's length, its bytes collected by a reader thread.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(read_end_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Puts standard error back and returns everything written meanwhile.
  std::string Finish() {
    ::dup2(saved_, STDERR_FILENO);  // the pipe's last write end closes: the reader sees its end
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
    return text_;
  }

 private:
  int saved_ = -1, read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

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

}  // namespace
}  // namespace pelorin::log
