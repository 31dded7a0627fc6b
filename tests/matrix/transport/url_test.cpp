/*
 * Checks how a homeserver setting is split into an origin and a base path, and how one path
 * segment is percent-encoded, either returned as a new string or appended to a URL being built.
 * The tests share no state and compare results with literal strings.
 */
#include "matrix/transport/url.h"

#include <gtest/gtest.h>

namespace pelorin::matrix {
namespace {

TEST(ParseHomeserverURL, Forms) {
  struct Case {
    std::string setting, origin, path;
  } cases[] = {
      {"matrix.org", "https://matrix.org", ""},
      {"matrix.org/base", "https://matrix.org", "/base"},
      {"localhost:8448", "https://localhost:8448", ""},
      {"http://127.0.0.1:8008/", "http://127.0.0.1:8008", ""},
      {"https://host/base/", "https://host", "/base"},
      {"https://[::1]:8448", "https://[::1]:8448", ""},
  };
  // A setting without a scheme gets https, and a closing slash is dropped: "/base/" becomes
  // "/base" and a lone "/" becomes an empty path.
  for (const Case& c : cases) {
    Result<BaseURL> u = ParseHomeserverURL(c.setting);
    ASSERT_TRUE(u) << c.setting;
    EXPECT_EQ(u->origin, c.origin) << c.setting;
    EXPECT_EQ(u->path, c.path) << c.setting;
  }
}

TEST(EncodeSegment, KeepsTheSafeSetAndEncodesTheRest) {
  EXPECT_EQ(EncodeSegment("!opaque:server"), "%21opaque:server");
  EXPECT_EQ(EncodeSegment("a-._~$&+:=@Z9"), "a-._~$&+:=@Z9");
  // Encoding works on bytes, so the two-byte UTF-8 character at the end becomes two escapes,
  // %C3%A9.
  EXPECT_EQ(EncodeSegment("/;,?#% \xC3\xA9"), "%2F%3B%2C%3F%23%25%20%C3%A9");
}

TEST(EncodeSegment, AppendsAfterWhatIsThere) {
  // Kept bytes before, between and after escapes; an empty segment adds nothing.
  struct Case {
    const char* segment;
    const char* want;
  } cases[] = {
      {"", "/x/"},
      {"pelorin_1766275200000000000_7", "/x/pelorin_1766275200000000000_7"},
      {"room:server!", "/x/room:server%21"},
      {"a b/c", "/x/a%20b%2Fc"},
      {"\x7F\x80z", "/x/%7F%80z"},
  };
  for (const Case& c : cases) {
    std::string url = "/x/";
    AppendEncodedSegment(url, c.segment);
    EXPECT_EQ(url, c.want) << c.segment;
  }
}

}  // namespace
}  // namespace pelorin::matrix
