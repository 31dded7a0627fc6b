#include "net/http/query.h"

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

TEST(FirstQueryValue, NamesMatchOnlyWhenTheyDecodeToTheName) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"%72%6F%6F%6D%49%64=x", "x"},            // every byte of the name escaped
      {"roomI%64=x", "x"},                      // an escape as the name's last byte
      {"roomI=x&roomIdd=y&roomIdroomId=z", std::nullopt},  // shorter, longer, doubled
      {"room+Id=x&room%20Id=y", std::nullopt},  // "+" and "%20" are blanks
      {"roomId%=x&roomI%6=y&roomI%6g=z&roomId=ok", "ok"},  // bad escapes in the name
      {"roomId%00=x", std::nullopt},            // a decoded NUL is a byte like any other
      {"roomI%44=x", std::nullopt},             // "%44" is "D", not "d"
      {"=x&roomId", ""},                        // an empty name is no match
  };
  for (const Case& c : cases) EXPECT_EQ(FirstQueryValue(c.query, "roomId"), c.want) << c.query;
  EXPECT_EQ(FirstQueryValue("a+b=1", "a b"), "1");
  EXPECT_EQ(FirstQueryValue("%00=1", std::string_view("\0", 1)), "1");
}

TEST(PercentDecode, EscapesPlusesAndBadInput) {
  struct Case {
    const char* in;
    bool plus_is_space;
    std::optional<std::string> want;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"a+b+", true, "a b "},
      {"a+b", false, "a+b"},
      {"%41%62%2b%2B", false, "Ab++"},
      {"x%25y", true, "x%y"},                   // a decoded "%" starts no escape
      {"%%41", true, std::nullopt},
      {"%", true, std::nullopt},
      {"a%4", true, std::nullopt},
      {"a%4g", true, std::nullopt},
      {"%g4", true, std::nullopt},
      {"%ff%00", true, std::string("\xff\0", 2)},
      {"a long text without escapes, longer than a short string", true,
       "a long text without escapes, longer than a short string"},
      {"a long text+with%20escapes, longer than a short string", true,
       "a long text with escapes, longer than a short string"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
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

TEST(IsCleanPath, Forms) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"/", true},         {"/metrics", true},   {"/metrics/", true}, {"/a/b/c", true},
      {"/.a/a./...", true}, {"/a..b/.b.", true},  {"", false},         {"a", false},
      {"//", false},       {"/a//b", false},     {"/a/b//", false},   {"/.", false},
      {"/..", false},      {"/./", false},       {"/../a", false},    {"/a/.", false},
      {"/a/..", false},    {"/a/./b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorin::http
