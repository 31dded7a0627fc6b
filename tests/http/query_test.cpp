#include "http/query.h"

#include <gtest/gtest.h>

namespace pelorin::http {
namespace {

TEST(FirstQueryValue, RoomIdRules) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"roomId=%21abc%3Aexample.org", "!abc:example.org"},
      {"roomId=a+b", "a b"},
      {"roomId=first&roomId=second", "first"},
      {"roomId=&roomId=second", ""},           // the first value counts, even when empty
      {"roomid=x", std::nullopt},               // names are case-sensitive
      {"a=1;roomId=x", "x"},                    // ";" separates pairs like "&"
      {"roomId=%zz&roomId=ok", "ok"},           // a pair with a bad escape is skipped
      {"roomId%=x", std::nullopt},
      {"roomId", ""},
      {"&&roomId=x&&", "x"},
      {"", std::nullopt},
      {"roomId=a=b", "a=b"},                    // split at the first "="
      {"room%49d=x", "x"},                      // the name is decoded too
      {"other=%zz&roomId=ok", "ok"},            // another pair's bad escape does not matter
      {"roomId=%2", std::nullopt},              // an escape cut off at the end
      {"roomId=a%2Bb+c", "a+b c"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstQueryValue(c.query, "roomId"), c.want) << c.query;
}

TEST(CleanPath, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/metrics", "/metrics"},          {"//metrics", "/metrics"},
      {"/api/v0/../metrics", "/api/metrics"}, {"/api/v0/./forward", "/api/v0/forward"},
      {"/metrics/", "/metrics/"},        {"/a//b/", "/a/b/"},
      {"/..", "/"},                      {"/", "/"},
      {"", "/"},                         {"/a/.", "/a"},
      {"/a/b", "/a/b"},                  {"/a/.b/..c", "/a/.b/..c"},
      {"/a/..", "/"},                    {"/./a", "/a"},
      {"/a/../", "/"},                   {"/a/b//", "/a/b/"},
      {"a/b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorin::http
