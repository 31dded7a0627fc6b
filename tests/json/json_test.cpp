#include "json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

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

// The input in a buffer of exactly its size, so that AddressSanitizer sees a read past its end.
std::vector<char> ExactBuffer(const std::string& text) { return {text.begin(), text.end()}; }

Result<Value> ParseFromExactBuffer(const std::string& text) {
  std::vector<char> in = ExactBuffer(text);
  return Parse(std::string_view(in.data(), in.size()));
}

// A string is copied a run at a time (plain ASCII and valid UTF-8); these cases sit at the
// edges of a run: escapes, multi-byte sequences, invalid bytes and the end of input.
TEST(Parse, DecodesStringsAtTheEdgesOfRuns) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"escape first", R"("\nab")", "\nab"},
      {"escape last", R"("ab\t")", "ab\t"},
      {"escapes only", R"("\"\\\/")", "\"\\/"},
      {"two-byte first", "\"\xC3\xA9" "ab\"", "\xC3\xA9" "ab"},
      {"two-byte last", "\"ab\xC3\xA9\"", "ab\xC3\xA9"},
      {"2, 3 and 4 bytes in a row", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\x94\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\x94"},
      {"multi-byte, escape, multi-byte", "\"\xC3\xA9\\u0041\xE2\x82\xAC\"",
       "\xC3\xA9" "A\xE2\x82\xAC"},
      {"invalid byte inside ASCII", "\"ab\xFF" "cd\"", "ab\xEF\xBF\xBD" "cd"},
      {"invalid byte after multi-byte", "\"\xC3\xA9\xFF\"", "\xC3\xA9\xEF\xBF\xBD"},
      {"stray continuation byte first", "\"\x80" "a\"", "\xEF\xBF\xBD" "a"},
      {"sequence cut by the quote", "\"ab\xE2\x82\"", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate in UTF-8", "\"\xED\xA0\x80" "x\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "x"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = ParseFromExactBuffer(c.in);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->text(), c.want);
  }

  struct Bad {
    const char* name;
    std::string in, error;
  } bad[] = {
      {"control byte after multi-byte", "\"\xC3\xA9\x01\"",
       "json: invalid character byte 0x01 at offset 3 in string literal"},
      {"end after multi-byte", "\"\xC3\xA9", "json: unexpected end of input in string"},
      {"end inside a sequence", "\"ab\xC3", "json: unexpected end of input in string"},
      {"end after a backslash", "\"ab\\", "json: unexpected end of input in string"},
      {"bad escape after a run", "\"abcd\\x\"",
       "json: invalid character 'x' at offset 6 in string escape code"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Result<Value> v = ParseFromExactBuffer(b.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), b.error);
  }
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

// The writer copies plain bytes four at a time and escapes grow its room as they come; these
// cases put escapes and multi-byte sequences on each side of those edges, after text already
// in the output.
TEST(AppendString, EscapesAtTheEdgesOfRuns) {
  std::string many_lt, many_lt_want;
  for (int i = 0; i < 100; ++i) {
    many_lt += '<';
    many_lt_want += "\\u003c";
  }
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"escape at 0", "<abcdefg", R"("\u003cabcdefg")"},
      {"escape at 1", "a<bcdefg", R"("a\u003cbcdefg")"},
      {"escape at 3", "abc<defg", R"("abc\u003cdefg")"},
      {"escape at 4", "abcd<efg", R"("abcd\u003cefg")"},
      {"escape last", "abcdefg&", R"("abcdefg\u0026")"},
      {"two-byte across four", "abc\xC3\xA9" "defg", "\"abc\xC3\xA9" "defg\""},
      {"four-byte last", "ab\xF0\x9F\x92\x94", "\"ab\xF0\x9F\x92\x94\""},
      {"two-byte last", "a\xC3\xA9", "\"a\xC3\xA9\""},
      {"three-byte then one byte", "\xE2\x82\xAC" "x", "\"\xE2\x82\xAC" "x\""},
      {"multi-byte run to the end", "\xC3\xA9\xE2\x82\xAC\xC3\xA9",
       "\"\xC3\xA9\xE2\x82\xAC\xC3\xA9\""},
      {"multi-byte run, then invalid", "\xC3\xA9\xFF" "a", "\"\xC3\xA9\\ufffda\""},
      {"multi-byte run, then escape", "\xF0\x9F\x92\x94\xC3\xA9<",
       "\"\xF0\x9F\x92\x94\xC3\xA9\\u003c\""},
      {"invalid last", "abc\xFF", R"("abc\ufffd")"},
      {"sequence cut by the end", "abc\xE2\x82", R"("abc\ufffd\ufffd")"},
      {"invalid then escape", "\xFF\n", R"("\ufffd\n")"},
      {"control first", std::string("\x01" "abcd", 5), R"("\u0001abcd")"},
      {"only escapes, more than the room made at first", many_lt, "\"" + many_lt_want + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> in = ExactBuffer(c.in);
    std::string out = "{\"k\":";
    AppendString(out, std::string_view(in.data(), in.size()));
    EXPECT_EQ(out, "{\"k\":" + c.want);
  }
}

}  // namespace
}  // namespace pelorin::json
