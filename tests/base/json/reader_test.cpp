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

}  // namespace
}  // namespace pelorin::json
