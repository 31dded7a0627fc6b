// The two bodies of a legacy message are written in one pass; the plain text must stay exactly
// what stripping the tags of the HTML body gives. Checked over payloads put together from the
// pieces that matter to escaping and tag stripping (angle brackets, ampersands, quotes, line
// ends, tags, percent signs, URL schemes, multi-byte and invalid UTF-8), from a fixed seed.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "formats/grafana/render.h"

namespace pelorin::grafana {
namespace {

TEST(Bodies, PlainTextIsTheHtmlWithoutItsTags) {
  const std::string pieces[] = {
      "<",   ">",      "&",      "\"",       "'",         "\n",       "\r",    "\t",
      "p",   "/",      "a",      " ",        "<p>",       "</p>",     "<b>",   "<li>",
      "%",   "%2",     "%zz",    "%3C",      "=",         "?",        "#",     ";",
      "&amp;", "&lt;", "\x01",   "\x7f",     "\xC3\xA9",  "\xF0\x9F\x92\x94", "\xFF",
      "javascript:", "http://x/", "mailto:",
  };
  const char* states[] = {"alerting", "ok", "no_data", "paused", "pending", "other", ""};
  std::mt19937 rng(20261220);
  auto text = [&](int most) {
    std::string s;
    for (int n = static_cast<int>(rng() % static_cast<unsigned>(most)); n > 0; --n)
      s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    AlertPayload p;
    p.State = states[rng() % std::size(states)];
    p.RuleName = text(8);
    p.RuleURL = text(8);
    p.Message = text(10);
    for (int m = static_cast<int>(rng() % 4); m > 0; --m) {
      p.EvalMatches.push_back({static_cast<double>(static_cast<int>(rng() % 2000001) - 1000000) / 7.0,
                               text(5), {}});
    }
    const auto rounding = static_cast<int64_t>(rng() % 5);
    relay::Message both = buildMessageBodiesFromAlert(p, rounding);
    std::string html = buildFormattedMessageBodyFromAlert(p, rounding);
    ASSERT_EQ(both.html, html) << "payload " << i;
    ASSERT_EQ(both.text, stripHtmlTagsFromString(html)) << "payload " << i << ": " << html;
  }
}

}  // namespace
}  // namespace pelorin::grafana
