#include "json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelorin::json {
namespace {

TEST(Parse, AgreesWithReferenceParserOnWellFormedness) {
  const char* inputs[] = {
      "{}", "[]", "null", "true", "false", "0", "-0", "1.5e+3", "1E-2", "\"a\"", " [1, 2 ,3] ",
      "{\"a\":{\"b\":[null,{}]}}", "\"\\u00e9\\n\\/\"", "\"\\ud83d\\ude00\"",
      // malformed
      "", " ", "01", "1.", ".5", "-", "+1", "1e", "1e+", "[1,]", "{\"a\":1,}", "{a:1}",
      "{\"a\" 1}", "[1 2]", "tru", "nul", "\"abc", "\"\\x\"", "\"\\u12\"", "{} {}", "[]]",
      "\"a\tb\"", "NaN", "Infinity", "{\"a\":}", "[,1]", "\"\\\"",
  };
  for (const char* in : inputs) {
    bool ours = Parse(in).has_value();
    bool reference = nlohmann::json::accept(in);
    EXPECT_EQ(ours, reference) << in;
  }
}

TEST(Parse, KeepsNumbersAsTextAndDecodesStrings) {
  Result<Value> v = Parse(R"({"n":-12.50e+1,"s":"a\u0026b\ud800","s":"last"})");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].second.text(), "-12.50e+1");
  EXPECT_EQ(v->members()[1].second.text(), "a&b\xEF\xBF\xBD");
  EXPECT_EQ(v->find("s")->text(), "last");
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(Parse, BoundsNestingAndKeepsErrorTextsPrintable) {
  std::string deep(100000, '[');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find("nesting deeper than 512 levels"), std::string::npos);

  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(Parse(ok));

  Result<Value> bad = Parse("{\"a\":1\n\x01}");
  ASSERT_FALSE(bad);
  for (char c : bad.error().text()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << bad.error().text();
}

TEST(AppendString, EscapesForJsonAndHtml) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\\b\n\r\t", R"("a\\b\n\r\t")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x92\x94", "\"\xC3\xA9\xF0\x9F\x92\x94\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    // The reference parser reads back the same text (invalid bytes aside).
    if (c.in.find('\xFF') == std::string::npos) {
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.in);
    }
  }
}

}  // namespace
}  // namespace pelorin::json
