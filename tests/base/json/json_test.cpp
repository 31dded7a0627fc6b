#include "base/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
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

// Numbers as doubles: those too small for a double are zero with their sign, those too large
// have no value, whatever the form of the text.
TEST(NumberAsDouble, UnderflowIsZeroOverflowHasNoValue) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"93.25", 93.25},
      {"-0.5e-3", -0.0005},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000001e-320", 0.0},
      {"123456789e-400", 0.0},  // its first digit is at 1e-392
      {"0e999999999999", 0.0},  // zero with any exponent
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"0.001e312", std::nullopt},
      {"1e99999999999999999999", std::nullopt},  // the exponent itself saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<double> got = NumberAsDouble(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.want));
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

// An object written a member at a time: a comma before each but the first of an object or array,
// nested ones and raw values beside them; the reference parser reads it back.
TEST(AppendMember, WritesTheCommasOfAnObjectByHand) {
  std::string out = "{";
  AppendMember(out, "a", "x\"<");
  out += ",\"n\":{";
  AppendMember(out, "b", "");
  out += "},\"l\":[";
  for (const char* item : {"1", "2"}) {
    AppendSeparator(out);
    out += '[';
    AppendItem(out, item);
    AppendItem(out, "\n");
    out += ']';
  }
  out += ']';
  AppendMember(out, "c", "z");
  out += '}';
  EXPECT_EQ(out, R"({"a":"x\"\u003c","n":{"b":""},"l":[["1","\n"],["2","\n"]],"c":"z"})");
  EXPECT_TRUE(nlohmann::json::accept(out)) << out;
}

// A parsed tree written again: compact, numbers as their source text, member order and
// repeated keys kept; the reference parser reads the same document back.
TEST(AppendValue, WritesATreeBackCompactly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"( { "a" : [ 1 , -2.50e+3 , true , false , null ] , "b" : { } } )",
       R"({"a":[1,-2.50e+3,true,false,null],"b":{}})"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},  // both kept, in order
      {R"(["<&>","\u00e9"])", "[\"\\u003c\\u0026\\u003e\",\"\xC3\xA9\"]"},  // é as UTF-8
      {R"([[[]],{"":""}])", R"([[[]],{"":""}])"},
      {"\"plain\"", "\"plain\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().text();
    std::string out;
    AppendValue(out, *v);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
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

// The length of the valid UTF-8 sequence at s[i], or 0, by the table of well-formed byte
// sequences (a lead byte's range decides the range its second byte must be in).
size_t ReferenceSequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned c = at(0);
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  struct Form {
    unsigned lead_lo, lead_hi, second_lo, second_hi;
    size_t size;
  } forms[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Form& f : forms) {
    if (!in(c, f.lead_lo, f.lead_hi)) continue;
    if (!in(at(1), f.second_lo, f.second_hi)) return 0;
    for (size_t k = 2; k < f.size; ++k) {
      if (!in(at(k), 0x80, 0xBF)) return 0;
    }
    return f.size;
  }
  return 0;
}

// The writer's output, one input byte at a time.
std::string ReferenceQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ReferenceSequence(s, i);
      out += n == 0 ? std::string("\\ufffd") : std::string(s.substr(i, n));
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// Bytes of every class the writer tells apart, several of them taking more than one byte.
const std::vector<std::string>& WriterPieces() {
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "/", "~", "\x7f", "%", "\"", "\\", "<", ">", "&", "\n", "\r", "\t",
      std::string(1, '\0'), "\x01", "\x08", "\x1f", "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x92\x94", "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xE2\x82", "\xF0\x9F\x92",
  };
  return pieces;
}

// The writer works on eight bytes at a time and on tables; this compares it with the
// reference above for each piece at each offset 0..16 in plain text of each length up to 24
// (so at each place in a word, at the ends of words and at the end of the input), and for
// random strings of pieces.
TEST(AppendString, AgreesWithByteAtATimeReference) {
  auto check = [](const std::string& in) {
    std::vector<char> exact = ExactBuffer(in);
    std::string out = "[1,";
    AppendString(out, std::string_view(exact.data(), exact.size()));
    ASSERT_EQ(out, "[1," + ReferenceQuoted(in)) << testing::PrintToString(in);
  };
  for (const std::string& piece : WriterPieces()) {
    for (size_t length = 0; length <= 24; ++length) {
      for (size_t at = 0; at <= std::min<size_t>(length, 16); ++at) {
        std::string in(length, 'x');
        in.insert(at, piece);
        check(in);
        check(in + piece);  // a second one at the end
      }
    }
  }
  std::mt19937 random(7);
  for (int n = 0; n < 3000; ++n) {
    std::string in;
    size_t count = random() % 40;
    for (size_t k = 0; k < count; ++k) {
      in += WriterPieces()[random() % WriterPieces().size()];
      if (random() % 3 == 0) in += std::string(random() % 12, 'p');
    }
    check(in);
  }
}

// Pieces of a JSON string literal with the text each stands for. None changes meaning next to
// another: a cut sequence or a lone high surrogate is followed by 'z' in its own piece.
struct LiteralPiece {
  std::string literal, text;
};

const std::vector<LiteralPiece>& ReaderPieces() {
  static const std::vector<LiteralPiece> pieces = {
      {"a", "a"}, {" ", " "}, {"<&>", "<&>"}, {"\x7f", "\x7f"}, {"'", "'"},
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\/", "/"}, {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"\\u0041", "A"}, {"\\u00e9", "\xC3\xA9"}, {"\\u20AC", "\xE2\x82\xAC"},
      {"\\u0000", std::string(1, '\0')}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ud800z", "\xEF\xBF\xBDz"}, {"\\udc00", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x92\x94", "\xF0\x9F\x92\x94"}, {"\xFF", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"}, {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  return pieces;
}

// The reader finds the end of a plain run eight bytes at a time; this puts each piece at each
// offset in plain text of each length, with the literal last in the input and inside an
// array, and random strings of pieces. Then each byte that ends a run wrongly (a control byte)
// at each offset: the error names its offset.
TEST(Parse, DecodesStringsAsTheirPiecesSay) {
  auto check = [](const std::string& literal, const std::string& text) {
    for (const std::string& doc : {"\"" + literal + "\"", "[\"" + literal + "\",\"after\"]"}) {
      Result<Value> v = ParseFromExactBuffer(doc);
      ASSERT_TRUE(v) << testing::PrintToString(doc) << " " << v.error().text();
      const Value& s = v->is_string() ? *v : v->items()[0];
      ASSERT_EQ(s.text(), text) << testing::PrintToString(doc);
    }
  };
  for (const LiteralPiece& piece : ReaderPieces()) {
    for (size_t length = 0; length <= 24; ++length) {
      for (size_t at = 0; at <= std::min<size_t>(length, 16); ++at) {
        std::string literal(length, 'x'), text(length, 'x');
        literal.insert(at, piece.literal);
        text.insert(at, piece.text);
        check(literal, text);
      }
    }
  }
  std::mt19937 random(11);
  for (int n = 0; n < 3000; ++n) {
    std::string literal, text;
    size_t count = random() % 30;
    for (size_t k = 0; k < count; ++k) {
      const LiteralPiece& piece = ReaderPieces()[random() % ReaderPieces().size()];
      literal += piece.literal;
      text += piece.text;
      if (random() % 3 == 0) {
        std::string run(random() % 12, 'p');
        literal += run;
        text += run;
      }
    }
    check(literal, text);
  }
  for (char control : {'\0', '\x01', '\n', '\x1f'}) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string doc = "\"" + std::string(20, 'x') + "\"";
      doc.insert(1 + at, 1, control);
      Result<Value> v = ParseFromExactBuffer(doc);
      ASSERT_FALSE(v);
      char want[96];
      std::snprintf(want, sizeof want,
                    "json: invalid character byte 0x%02x at offset %zu in string literal",
                    static_cast<unsigned char>(control), 1 + at);
      EXPECT_EQ(v.error().text(), want);
    }
  }
}

}  // namespace
}  // namespace pelorin::json
