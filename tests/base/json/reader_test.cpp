#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pelorin::json {
namespace {

// The reader's answer on `text` walked whole: "" when it is one valid value, else its error.
std::string CheckError(std::string_view text) {
  Result<Outline> o = Check(text, "a");
  return o ? "" : o.error().text();
}

std::string ParseError(std::string_view text) {
  Result<Value> v = Parse(text);
  return v ? "" : v.error().text();
}

// Each case fails (or not) at a different step of the walk; the reader's error is Parse's.
TEST(Reader, RefusesWhatParseRefusesWithTheSameText) {
  const char* inputs[] = {
      "{}", "[]", "null", "true", "false", "0", "-0", "1.5e+3", "\"a\"", " [1, 2 ,3] ",
      "{\"a\":{\"b\":[null,{}]}}", "\"\\ud83d\\ude00\"", "", " ", "01", "1.", ".5", "-", "+1",
      "1e", "1e+", "[1,]", "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "[1 2]", "tru", "nul", "fals",
      "\"abc", "\"\\x\"", "\"\\u12\"", "{} {}", "[]]", "\"a\tb\"", "NaN", "{\"a\":}", "[,1]",
      "\"\\\"", "{\"a\":1", "[1", "[", "{", "{\"a\"", "{\"a\":", "{\"a\":1 \"b\":2}",
      "{\"k\\u00\":1}", "[[[[]]]", "{\"a\":[{\"b\":tru}]}", "\"\x01\"",
  };
  for (const char* in : inputs) EXPECT_EQ(CheckError(in), ParseError(in)) << in;

  std::string deep(100000, '[');
  EXPECT_EQ(CheckError(deep), ParseError(deep));
  EXPECT_NE(CheckError(deep).find("nesting deeper than 512 levels"), std::string::npos);
  std::string limit = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(CheckError(limit), "");
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  EXPECT_EQ(CheckError(objects), ParseError(objects));
}

// Random damage to a valid body (a byte dropped, changed or doubled): the same verdict and text.
TEST(Reader, AgreesWithParseOnDamagedBodies) {
  const std::string body =
      R"({"alerts":[{"status":"firing","labels":{"a":"b\u00e9\n"},"values":{"B":-1.5e3}},)"
      R"({},[],null,true,false],"n":[0,-0.5,1E+2],"s":"\ud83d\ude00 \"q\"","o":{"x":{"y":[[]]}}})";
  ASSERT_EQ(CheckError(body), "");
  std::mt19937 random(7);
  const std::string bytes = "{}[]\",:\\ u0e1-.tfn";
  for (int i = 0; i < 5000; ++i) {
    std::string damaged = body;
    size_t at = random() % damaged.size();
    switch (random() % 3) {
      case 0: damaged.erase(at, 1); break;
      case 1: damaged[at] = bytes[random() % bytes.size()]; break;
      default: damaged.insert(at, 1, damaged[at]); break;
    }
    ASSERT_EQ(CheckError(damaged), ParseError(damaged)) << damaged;
  }
}

TEST(Reader, WalksValuesAndTellsTheLastKeyedMember) {
  Reader r(R"( {"s":"a\u0026b","n":-12.5e1,"b":true,"z":null,"l":[1,{"x":[]}],"o":{}} )");
  ASSERT_TRUE(r.EnterObject());
  std::string_view key;
  std::string s;
  std::string_view n;
  bool b = false;
  std::string seen;
  while (r.NextMember(key)) {
    seen += key;
    switch (r.Peek()) {
      case Value::Type::kString: ASSERT_TRUE(r.String(s)); break;
      case Value::Type::kNumber: ASSERT_TRUE(r.Number(n)); break;
      case Value::Type::kBool: ASSERT_TRUE(r.Bool(b)); break;
      case Value::Type::kNull: ASSERT_TRUE(r.Null()); break;
      case Value::Type::kArray: {
        ASSERT_TRUE(r.EnterArray());
        int items = 0;
        while (r.NextItem()) {
          ++items;
          ASSERT_TRUE(r.Skip());
        }
        EXPECT_EQ(items, 2);
        break;
      }
      case Value::Type::kObject: ASSERT_TRUE(r.Skip()); break;
    }
  }
  EXPECT_FALSE(r.failed()) << r.error();
  EXPECT_TRUE(r.End());
  EXPECT_EQ(seen, "snbzlo");
  EXPECT_EQ(s, "a&b");
  EXPECT_EQ(n, "-12.5e1");
  EXPECT_TRUE(b);

  struct Case {
    const char* text;
    Value::Type type, keyed;
  } cases[] = {
      {R"({"alerts":[],"alerts":{}})", Value::Type::kObject, Value::Type::kObject},  // the last
      {R"({"alerts":1,"x":{"alerts":[]}})", Value::Type::kObject, Value::Type::kNumber},
      {R"({"Alerts":[]})", Value::Type::kObject, Value::Type::kNull},
      {R"([{"alerts":[]}])", Value::Type::kArray, Value::Type::kNull},
  };
  for (const Case& c : cases) {
    Result<Outline> o = Check(c.text, "alerts");
    ASSERT_TRUE(o) << c.text;
    EXPECT_EQ(o->type, c.type) << c.text;
    EXPECT_EQ(o->keyed, c.keyed) << c.text;
  }
}

std::string Times(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A string read with a cap keeps at most `most` bytes and, past 64 bytes, never more than its
// own text, cut before a character; valid text is cut only at `most`, and what lies past a cut
// is still checked.
TEST(Reader, CappedStringStaysWithinItsCapAndItsOwnText) {
  const std::string ff3 = "\xEF\xBF\xBD";  // U+FFFD, a replaced byte's three
  struct Case {
    const char* name;
    std::string text;  // a JSON string
    size_t most;
    std::string want;
  } cases[] = {
      {"short, as decoded", R"("a\u0026b")", 10, "a&b"},
      {"cut at the cap", R"("abcdef")", 4, "abcd"},
      {"cut before a character", "\"ab\xC3\xA9\xC3\xA9\"", 3, "ab"},
      {"valid non-ASCII up to its own length", "\"\xE2\x82\xAC\xE2\x82\xAC\"", 100,
       "\xE2\x82\xAC\xE2\x82\xAC"},
      {"escapes are longer than what they stand for", R"("\u20ac\ud83d\ude00")", 100,
       "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a few replaced bytes, whole", "\"\xFF\xFF\xFF\xFF\"", 100, ff3 + ff3 + ff3 + ff3},
      {"many replaced bytes, cut at the text's length", "\"" + std::string(100, '\xFF') + "\"", 1000,
       Times(ff3, 33)},
      {"a replaced byte among plain ones", "\"abc\xFF" + std::string(100, 'd') + "\"", 1000,
       "abc" + ff3 + std::string(98, 'd')},
      {"replaced bytes under a lower cap", "\"" + std::string(100, '\xFF') + "\"", 5, ff3},
      {"no cap", "\"abc\"", std::string::npos, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "[" + c.text + ",1]";
    Reader r(text);
    ASSERT_TRUE(r.EnterArray());
    ASSERT_TRUE(r.NextItem());
    std::string out = "held before";
    ASSERT_TRUE(r.String(out, c.most)) << r.error();
    EXPECT_EQ(out, c.want);
    // The reader is past the whole string.
    std::string_view n;
    ASSERT_TRUE(r.NextItem());
    EXPECT_TRUE(r.Number(n));
    EXPECT_EQ(n, "1");
  }
  // Past a cut the text is still checked.
  Reader bad(R"(["abcdef\x"])");
  ASSERT_TRUE(bad.EnterArray());
  ASSERT_TRUE(bad.NextItem());
  std::string out;
  EXPECT_FALSE(bad.String(out, 2));
  EXPECT_EQ(bad.error(), ParseError(R"(["abcdef\x"])"));
  // A key with replaced bytes is kept within its own text (past 64 bytes) as well.
  const std::string object = "{\"k" + std::string(30, '\xFF') + "\":1}";
  Reader keyed(object);
  ASSERT_TRUE(keyed.EnterObject());
  std::string_view key;
  ASSERT_TRUE(keyed.NextMember(key));
  EXPECT_EQ(key, "k" + Times(ff3, 21));
}

}  // namespace
}  // namespace pelorin::json
