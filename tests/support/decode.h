// The check every decoder of a body gets: the same body with whitespace between all its tokens
// (blanks, tabs and line feeds after each ',', ':', '{', '[' and before each '}', ']') decodes
// alike, the same value or the same error.
//
//   ExpectSpacedBodiesDecodeAlike(bodies,
//       [](std::string_view body) { return DecodeAlertPayload(body); }, Same);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelorin::testing {

// `body` with whitespace between its tokens; strings are copied as they are.
inline std::string Spaced(std::string_view body) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < body.size()) {
        out += body[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '}' || c == ']') out += "\n ";
    out += c;
    if (c == '"') in_string = true;
    if (c == ',' || c == ':' || c == '{' || c == '[') out += " \t\r\n ";
  }
  return " " + out + "\n";
}

// `decode` takes a body; `same` compares two decodings whole.
template <class Bodies, class Decode, class Same>
void ExpectSpacedBodiesDecodeAlike(const Bodies& bodies, Decode decode, Same same) {
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto tight = decode(std::string_view(body));
    const std::string spaced_body = Spaced(body);
    auto spaced = decode(std::string_view(spaced_body));
    ASSERT_EQ(tight.has_value(), spaced.has_value()) << spaced_body;
    if (!tight) {
      EXPECT_EQ(tight.error().text(), spaced.error().text());
      continue;
    }
    EXPECT_TRUE(same(*tight, *spaced)) << spaced_body;
  }
}

}  // namespace pelorin::testing
