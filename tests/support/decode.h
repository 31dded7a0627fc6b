// The check every decoder of a parsed tree gets: decoding the tree by copy and by move gives the
// same outcome, and the copying decoding leaves the tree as it was (a second one gives the same
// again).
//
//   ExpectCopyAndMoveDecodeAlike(bodies,
//       [](auto&& doc) { return DecodeAlertPayload(std::forward<decltype(doc)>(doc)); }, Same);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json/json.h"

namespace pelorin::testing {

// `decode` takes a const json::Value& or a json::Value&&; `same` compares two decodings whole.
template <class Bodies, class Decode, class Same>
void ExpectCopyAndMoveDecodeAlike(const Bodies& bodies, Decode decode, Same same) {
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Result<json::Value> doc = json::Parse(body);
    ASSERT_TRUE(doc);
    auto copied = decode(std::as_const(*doc));
    auto again = decode(std::as_const(*doc));
    auto moved = decode(std::move(*doc));
    ASSERT_EQ(copied.has_value(), moved.has_value());
    ASSERT_EQ(again.has_value(), moved.has_value());
    if (!moved) {
      EXPECT_EQ(copied.error().text(), moved.error().text());
      EXPECT_EQ(again.error().text(), moved.error().text());
      continue;
    }
    EXPECT_TRUE(same(*copied, *moved));
    EXPECT_TRUE(same(*again, *moved));
  }
}

}  // namespace pelorin::testing
