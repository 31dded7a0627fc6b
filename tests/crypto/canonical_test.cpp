/*
 * Checks the canonical JSON writer, the text that signatures cover, and signing itself. Input goes
 * through json::Parse and CanonicalJson, and the result is compared with a written expectation
 * and, where the numbers allow it, with nlohmann's own output. The last test signs an object with
 * a new libolm account and verifies it along two paths, through VerifyJson and through the test
 * device. Many refusals are matched on their error text, so rewording an error breaks these tests.
 */
#include "crypto/e2ee/canonical.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/olm/olm.h"
#include "support/testdevice.h"

namespace pelorin::crypto {
namespace {

// Looks for a number that nlohmann reads as floating point, at any depth. 1e10 counts as one
// although its value is whole, and nlohmann would write it back as 10000000000.0.
bool HasFloat(const nlohmann::json& j) {
  if (j.is_number_float()) return true;
  // nlohmann iterates a number, string or boolean as one element that is the value itself, so
  // without the is_structured() test the recursion would not end.
  for (const auto& item : j)
    if (j.is_structured() && HasFloat(item)) return true;
  return false;
}

// Keys sort by code point: 日 (U+65E5) goes before 本 (U+672C), although the input has them the
// other way round. Parsing is asserted apart from writing, so a failure tells which of the two
// went wrong.
TEST(CanonicalJson, WritesTheCanonicalForm) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      // The examples that Matrix gives for its canonical JSON.
      {"empty object", "{}", "{}"},
      {"two members", "{\n    \"one\": 1,\n    \"two\": \"Two\"\n}", R"({"one":1,"two":"Two"})"},
      {"sorted", "{\n    \"b\": \"2\",\n    \"a\": \"1\"\n}", R"({"a":"1","b":"2"})"},
      {"sorted, compact input", R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
      {"nested",
       R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile": {
           "display_name": "John Doe", "three_pids": [
           {"medium": "email", "address": "john.doe@example.org"},
           {"medium": "msisdn", "address": "123456789"}]}}})",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe",)"
       R"("three_pids":[{"address":"john.doe@example.org","medium":"email"},)"
       R"({"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {"non-ASCII value", "{\"a\": \"日本語\"}", "{\"a\":\"日本語\"}"},
      {"keys by code point", "{\"本\": 2, \"日\": 1}", "{\"日\":1,\"本\":2}"},
      {"escape decoded", R"({"a": "\u65E5"})", "{\"a\":\"日\"}"},
      {"null", R"({"a": null})", R"({"a":null})"},
      {"minus zero and exponent", R"({"a": -0, "b": 1e10})", R"({"a":0,"b":10000000000})"},
      // Escapes: only what JSON requires, in the short forms; <>&/ and DEL stay.
      {"required escapes", R"({"a":"\u0001\b\f\n\r\t\"\\\/<>&)" "\x7f" R"("})",
       R"({"a":"\u0001\b\f\n\r\t\"\\/<>&)" "\x7f" R"("})"},
      {"control characters in lower-case hex", R"({"\u001F":"\u000b\u001a"})",
       R"({"\u001f":"\u000b\u001a"})"},
      {"line separator raw", R"({"a":"\u2028"})", "{\"a\":\"\xE2\x80\xA8\"}"},
      {"astral plane", R"({"a":"\ud83d\ude00"})", "{\"a\":\"\xF0\x9F\x98\x80\"}"},
      {"arrays keep their order, objects in them sorted", R"([3,1,{"b":[],"a":{}},"x"])",
       R"([3,1,{"a":{},"b":[]},"x"])"},
      {"prefix sorts first", R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {"largest integers", R"([9007199254740991,-9007199254740991])",
       R"([9007199254740991,-9007199254740991])"},
      {"integer values of other forms", R"([1.0,1.50e1,100E-2,0.0e5,-0.000,2E+3])",
       R"([1,15,1,0,0,2000])"},
      {"booleans", "[true,false]", "[true,false]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> v = json::Parse(c.in);
    ASSERT_TRUE(v) << v.error().text();
    Result<std::string> got = CanonicalJson(*v);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // An independent encoder (sorted keys, compact, raw UTF-8) agrees wherever it reads every
    // number as an integer.
    nlohmann::json ref = nlohmann::json::parse(c.in);
    // Leaves out the case with 1e10 and the one with 1.0, 1.50e1 and the like. A -0 alone would
    // not be left out, since nlohmann reads it as the integer 0.
    if (!HasFloat(ref)) {
      EXPECT_EQ(*got, ref.dump());
    }
  }
}

// Each input must parse; it is the canonical form that is refused. Integers may go up to 2^53 - 1
// = 9007199254740991 either side of zero, so 9007199254740992 is the first one refused. An
// exponent too long for an int must still end in the range error.
TEST(CanonicalJson, RefusesWhatHasNoCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[1.5]", "number 1.5 is not an integer"},
      {"[1e-1]", "number 1e-1 is not an integer"},
      {"[9007199254740992]", "number 9007199254740992 is out of range"},
      {"[-9007199254740992]", "is out of range"},
      {"[1e16]", "is out of range"},
      {"[12345678901234567890]", "is out of range"},
      {"[1e999999999999]", "is out of range"},
      {"[0.5e1000000000000]", "is out of range"},
      {R"({"a":1,"b":2,"a":3})", "duplicate key \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<json::Value> v = json::Parse(c.in);
    ASSERT_TRUE(v) << v.error().text();
    Result<std::string> got = CanonicalJson(*v);
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
  // Values made in code may hold what the reader never gives: bytes that are not UTF-8, number
  // texts that are not numbers.
  json::Value bad = json::Value::Array();
  // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before its second byte.
  bad.items().push_back(json::Value::String("\xC3"));
  EXPECT_FALSE(CanonicalJson(bad));
  EXPECT_FALSE(CanonicalJson(json::Value::Number("0x10")));
  EXPECT_FALSE(CanonicalJson(json::Value::Number("")));
}

// Both names are dropped at the top level but kept inside "b", where they are ordinary members.
// The rest comes out sorted, "a" before "b". An array is refused.
TEST(SigningText, LeavesOutTopLevelSignaturesAndUnsignedOnly) {
  Result<json::Value> v = json::Parse(
      R"({"b":{"signatures":1,"unsigned":2},"signatures":{"x":{}},"unsigned":{"age":5},"a":0})");
  ASSERT_TRUE(v);
  Result<std::string> text = SigningText(*v);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"a":0,"b":{"signatures":1,"unsigned":2}})");
  EXPECT_FALSE(SigningText(json::Value::Array()));
}

// The member order of the input matters further down, where changes are made by index: name is at
// 0, unsigned at 1 and signatures at 2.
TEST(SignJson, AddsBesideOtherSignaturesAndVerifies) {
  std::unique_ptr<Engine> engine = olm::NewLibolmEngine();
  Result<std::unique_ptr<Account>> account = engine->NewAccount();
  ASSERT_TRUE(account) << account.error().text();
  Result<json::Value> v = json::Parse(
      R"({"name":"example","unsigned":{"age_ts":922834800000},)"
      R"("signatures":{"@other:example.org":{"ed25519:X":"sig"}}})");
  ASSERT_TRUE(v);
  // The entry by @other stays beside the new one. Its "sig" is no real signature, and verifying
  // still succeeds because only the asked user and key id count.
  ASSERT_TRUE(SignJson(*v, "@bot:example.org", "ed25519:DEV", **account));
  const std::string& key = (*account)->signing_public_key();
  EXPECT_TRUE(VerifyJson(*v, "@bot:example.org", "ed25519:DEV", key, *engine));

  Result<std::string> text = CanonicalJson(*v);
  ASSERT_TRUE(text);
  nlohmann::json signed_object = nlohmann::json::parse(*text);
  EXPECT_EQ(signed_object["signatures"]["@other:example.org"]["ed25519:X"], "sig");
  // The unsigned part is outside the signed text but must still be in the object after signing.
  EXPECT_EQ(signed_object["unsigned"]["age_ts"], 922834800000);
  // An independent check: nlohmann's canonical form and olm_ed25519_verify.
  EXPECT_EQ(testing::TestDevice::VerifySignature(signed_object, "@bot:example.org", "ed25519:DEV",
                                                 key),
            "");

  // "unsigned" is not covered; any other change is.
  v->members()[1].second = json::Value::Object();
  EXPECT_TRUE(VerifyJson(*v, "@bot:example.org", "ed25519:DEV", key, *engine));
  v->members()[0].second = json::Value::String("changed");
  Result<void> r = VerifyJson(*v, "@bot:example.org", "ed25519:DEV", key, *engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "signature check: olm_ed25519_verify: BAD_MESSAGE_MAC");
  // The object is still the changed one, so this also shows that a missing signature is reported
  // as missing and not as a mismatch.
  r = VerifyJson(*v, "@bot:example.org", "ed25519:OTHER", key, *engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "signature check: no signature by @bot:example.org with ed25519:OTHER");
}

}  // namespace
}  // namespace pelorin::crypto
