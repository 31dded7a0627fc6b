/*
 * Checks the HKDF, pickle key, sealing and Base64 functions against fixed expected values and
 * against input they must refuse. Results that can fail are tested with ASSERT before they are
 * dereferenced, so a failed derivation ends the test with its error text. The sealing test goes
 * through Base64 as well: it decodes sealed text to raw bytes, alters them, encodes them again and
 * expects opening to fail.
 */
#include "crypto/e2ee/picklekey.h"

#include <gtest/gtest.h>

#include "crypto/e2ee/base64.h"

namespace pelorin::crypto {
namespace {

// The casts matter where char is signed: a byte such as 0xf0 would otherwise be negative and index
// before the start of kHex. With them it gives 15 and 0, so "f0".
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Taking ints lets the list hold zero bytes, which would end a plain string literal early, and
// values above 127 without a narrowing error.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(Hkdf, MatchesRfc5869) {
  // Both cases ask for 42 bytes, more than the 32 of one SHA-256 output, so the expand step has to
  // chain a second block and cut it to 10 bytes.
  std::string ikm(22, '\x0b');
  // Test case 1: salt and info.
  Result<Secret> one = HkdfSha256(ikm, Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                                  Bytes({0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9}),
                                  42);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(Hex(one->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: neither salt nor info.
  Result<Secret> three = HkdfSha256(ikm, {}, {}, 42);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(Hex(three->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(PickleKey, IsStableForASecretAndDiffersBetweenSecrets) {
  // Pinned (computed with `openssl kdf ... HKDF`): a change of label or method would make every
  // pickle in every store unreadable.
  Result<PickleKey> key = PickleKey::Derive("correct-horse-battery");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(Hex(key->bytes()), "f0699c61117b711600a264d98dac1dc283c3382318037360a2b0baba6ee1e837");
  // The secrets differ in their last letter only.
  Result<PickleKey> other = PickleKey::Derive("correct-horse-batterz");
  ASSERT_TRUE(other);
  EXPECT_NE(key->bytes(), other->bytes());

  Result<PickleKey> empty = PickleKey::Derive("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "pickle key: the state secret is empty");
}

TEST(Seal, OpensWithTheKeyOnlyAndRefusesAnyChange) {
  Result<PickleKey> key = PickleKey::Derive("secret one");
  Result<PickleKey> wrong = PickleKey::Derive("secret two");
  ASSERT_TRUE(key && wrong);
  std::string seed(32, '\x07');
  Result<std::string> sealed = Seal(seed, *key);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find('='), std::string::npos);
  Result<std::string> again = Seal(seed, *key);
  ASSERT_TRUE(again);
  EXPECT_NE(*sealed, *again) << "each seal has a nonce of its own";

  Result<Secret> opened = Open(*sealed, *key);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->view(), seed);

  Result<Secret> w = Open(*sealed, *wrong);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "open: wrong key or altered text");
  // Every byte is covered: nonce, ciphertext, tag.
  std::string raw = *DecodeBase64(*sealed);
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string altered = raw;
    // Flipping the lowest bit always changes the byte, and the text stays valid Base64, so a
    // refusal comes from opening and not from decoding.
    altered[i] = static_cast<char>(altered[i] ^ 1);
    EXPECT_FALSE(Open(EncodeBase64(altered), *key)) << "byte " << i;
  }
  EXPECT_FALSE(Open("not base64!", *key));
  EXPECT_FALSE(Open(EncodeBase64(raw.substr(0, 27)), *key));
  EXPECT_FALSE(Open(EncodeBase64(raw.substr(0, raw.size() - 1)), *key));
}

TEST(Base64, UnpaddedBothWays) {
  // The bytes are C strings, so a case with a zero byte would be cut short here. The last row
  // encodes to the values 63, 63, 56, 62, which covers both "/" and "+".
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},           {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"},    {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x3e", "//4+"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes);
  }
  EXPECT_EQ(DecodeBase64("Zm8="), "fo");
  EXPECT_EQ(DecodeBase64("Zg=="), "f");
  // "Z" and "Zm9vY" leave a lone character, 6 bits, too few for a byte. "Zh" and "Zm9=" have
  // non-zero bits left over after the last byte: "h" is 100001, and only its top two bits belong
  // to "f". The rest hold a character outside the alphabet or padding with no data.
  for (const char* bad : {"Z", "Zm9vY", "Zh", "Zm9=", "Zm-v", "Zm 9", "===="})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace pelorin::crypto
