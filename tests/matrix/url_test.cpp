#include "matrix/url.h"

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
  EXPECT_EQ(EncodeSegment("/;,?#% \xC3\xA9"), "%2F%3B%2C%3F%23%25%20%C3%A9");
}

}  // namespace
}  // namespace pelorin::matrix
