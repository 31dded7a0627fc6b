#include "formats/grafana/render.h"

#include <gtest/gtest.h>

#include "base/html/escape.h"
#include "support/process.h"

namespace pelorin::grafana {
namespace {

const std::string kBrokenHeart = "\xF0\x9F\x92\x94";
const std::string kGreenHeart = "\xF0\x9F\x92\x9A";
const std::string kQuestion = "\xE2\x9D\x93";

AlertPayload Example() {
  AlertPayload p;
  p.State = "alerting";
  p.RuleName = "CPU load";
  p.RuleURL = "/d/x1/servers?orgId=1&panelId=2";
  p.Message = "Load > 90% on web-1 & web-2";
  p.EvalMatches = {{93.45678, "web-1", {}}, {91.2, "web-2", {}}};
  return p;
}

std::string Html(const AlertPayload& p, int64_t rounding = 3) {
  return buildFormattedMessageBodyFromAlert(p, rounding);
}

TEST(Render, WorkedExample) {
  std::string html = Html(Example());
  EXPECT_EQ(html, kBrokenHeart +
                      " <b>ALERT</b><p>Rule: <a href=\"/d/x1/servers?orgId=1&amp;panelId=2\">CPU "
                      "load</a> | Load &gt; 90% on web-1 &amp; web-2</p><ul><li><b>web-1</b>: "
                      "93.457</li><li><b>web-2</b>: 91.200</li></ul>");
  EXPECT_EQ(stripHtmlTagsFromString(html),
            kBrokenHeart + " ALERT Rule: CPU load | Load &gt; 90% on web-1 &amp; web-2 "
                           "web-1: 93.457web-2: 91.200");
}

TEST(Render, WorkedExampleResolved) {
  AlertPayload p = Example();
  p.State = "ok";
  p.Message.clear();
  p.EvalMatches.clear();
  std::string html = Html(p);
  EXPECT_EQ(html, kGreenHeart +
                      " <b>RESOLVED</b><p>Rule: <a href=\"/d/x1/servers?orgId=1&amp;panelId=2\">"
                      "CPU load</a> | </p>");
  EXPECT_EQ(stripHtmlTagsFromString(html), kGreenHeart + " RESOLVED Rule: CPU load |  ");
}

TEST(Render, StateLabels) {
  struct Case {
    std::string state, emoji, label, log;
  } cases[] = {
      {"alerting", kBrokenHeart, "ALERT", ""},
      {"ok", kGreenHeart, "RESOLVED", ""},
      {"no_data", kQuestion, "NO DATA", ""},
      {"OK", kQuestion, "UNKNOWN", "alert received with unknown state: OK\n"},
      {"", kQuestion, "UNKNOWN", "alert received with unknown state: \n"},
      {"pending\nforged", kQuestion, "UNKNOWN",
       "alert received with unknown state: pending\\nforged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    AlertPayload p = Example();
    p.State = c.state;
    ::testing::internal::CaptureStderr();
    std::string html = Html(p);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(html.rfind(c.emoji + " <b>" + c.label + "</b><p>", 0), 0u) << html;
    EXPECT_EQ(testing::StripLogTimes(log), c.log);
  }
}

TEST(Render, EscapingOfText) {
  AlertPayload p = Example();
  p.EvalMatches.clear();
  static const char kMessage[] = "\0\"&'+<>x&amp;\n\xC3\xA9\xFF";
  p.Message = std::string(kMessage, sizeof kMessage - 1);
  p.RuleName = "<b>";
  std::string html = Html(p);
  EXPECT_NE(html.find(">&lt;b&gt;</a> | \xEF\xBF\xBD&#34;&amp;&#39;&#43;&lt;&gt;x&amp;amp;\n"
                      "\xC3\xA9\xFF</p>"),
            std::string::npos)
      << html;
  std::string text = stripHtmlTagsFromString(html);
  EXPECT_NE(text.find("&lt;b&gt; | "), std::string::npos) << text;
  EXPECT_NE(text.find("x&amp;amp;\n"), std::string::npos) << text;
}

TEST(Render, RoundMetricValue) {
  struct Case {
    double value;
    int64_t rounding;
    std::string want;
  } cases[] = {
      {93.45678, 3, "93.457"},   {91.2, 3, "91.200"},       {93.45678, 0, "93"},
      {2.675, 2, "2.67"},        {0.125, 2, "0.12"},        {0.375, 2, "0.38"},
      {2.5, 0, "2"},             {3.5, 0, "4"},             {-0.0001, 3, "-0.000"},
      {93.45678, -1, "93.45678"}, {100, -1, "100"},          {1234567, -1, "1.234567e+06"},
      {0.00001, -1, "1e-05"},    {123456.7, -1, "123456.7"}, {0.0001, -1, "0.0001"},
      {1e21, -1, "1e+21"},       {-0.0, -1, "-0"},          {-1.5e-7, -1, "-1.5e-07"},
      {1e100, -5, "1e+100"},     {0.1, 20, "0.10000000000000000555"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundMetricValue(c.value, c.rounding), c.want) << c.value << " " << c.rounding;
  }
  // The bound: a huge rounding renders like the largest useful one.
  EXPECT_EQ(roundMetricValue(1.5, INT64_MAX), roundMetricValue(1.5, kMaxMetricRounding));
  // The smallest double is exact at that bound: its expansion ends in ...447265625.
  std::string tiny = roundMetricValue(5e-324, kMaxMetricRounding);
  EXPECT_EQ(tiny.size(), 2u + 1074u);
  EXPECT_EQ(tiny.substr(tiny.size() - 9), "447265625");
}

// Fixed roundings of values whose scaled digits fit in 64-bit integers and of values whose do
// not (very large, subnormal, many decimals of a long mantissa): the same correctly rounded text.
TEST(Render, RoundMetricValueFixedAcrossMagnitudes) {
  struct Case {
    double value;
    int64_t rounding;
    std::string want;
  } cases[] = {
      {0.0005, 3, "0.001"},  // 0.000500000000000000010408...: above the tie
      {0.0015, 3, "0.002"},
      {1.0005, 3, "1.000"},  // 1.000499999999999944932...: below the tie
      {123456.785, 2, "123456.79"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {-2.5, 0, "-2"},
      {-0.0, 2, "-0.00"},
      {100, 3, "100.000"},
      {100.25, 10, "100.2500000000"},
      {1e15, 2, "1000000000000000.00"},
      {1e18, 3, "1000000000000000000.000"},
      {9007199254740993.0, 0, "9007199254740992"},  // 2^53 + 1 reads as 2^53
      {5e-324, 3, "0.000"},
      {-5e-324, 0, "-0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundMetricValue(c.value, c.rounding), c.want) << c.value << " " << c.rounding;
  }
}

TEST(Render, ExponentValuesAreEscapedInBothBodies) {
  AlertPayload p = Example();
  p.EvalMatches = {{1234567, "m", {}}};
  std::string html = Html(p, -1);
  EXPECT_NE(html.find("<li><b>m</b>: 1.234567e&#43;06</li>"), std::string::npos);
  EXPECT_NE(stripHtmlTagsFromString(html).find("m: 1.234567e&#43;06"), std::string::npos);
}

TEST(Render, StripTags) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<p>a</p>b", " a b"},
      {"a<b>c</b>d", "acd"},
      {"a<b\nc>d", "a<b\nc>d"},        // a tag never spans a line feed
      {"a<\n<b>c", "a<\nc"},
      {"<<b>>", ">"},
      {"x<y", "x<y"},
      {"<P>x", "x"},                   // only lower-case p is a paragraph
  };
  for (const Case& c : cases) EXPECT_EQ(stripHtmlTagsFromString(c.in), c.want) << c.in;
}

TEST(Render, StripTagsAcrossLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a<b\n<c>d>", "<a<b\nd>"},  // no tag before the line feed, one after it
      {"<p<p>>", ""},                 // the paragraph inside is a blank inside the tag
      {"a</p\n>b</p>", "a</p\n>b "},
      {"<<\n<<>", "<<\n"},
      {"x<y<z", "x<y<z"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripHtmlTagsFromString(c.in), c.want) << c.in;
}

// Both bodies rendered at once: the plain text is what stripping the HTML body gives, also when
// the payload's texts hold tags, line feeds and quotes.
TEST(Render, BothBodies) {
  AlertPayload p = Example();
  p.RuleName = "<p>x</p>";
  p.RuleURL = "/a\n\">b";
  p.Message = "m\n<b>y</b>";
  p.EvalMatches = {{1.5, "<li>\n", {}}};
  relay::Message m = buildMessageBodiesFromAlert(p, 1);
  EXPECT_EQ(m.html, kBrokenHeart +
                        " <b>ALERT</b><p>Rule: <a href=\"/a%0a%22%3eb\">&lt;p&gt;x&lt;/p&gt;</a> | "
                        "m\n&lt;b&gt;y&lt;/b&gt;</p><ul><li><b>&lt;li&gt;\n</b>: 1.5</li></ul>");
  EXPECT_EQ(m.text, kBrokenHeart +
                        " ALERT Rule: &lt;p&gt;x&lt;/p&gt; | m\n&lt;b&gt;y&lt;/b&gt; &lt;li&gt;\n: 1.5");
  p.EvalMatches.clear();
  m = buildMessageBodiesFromAlert(p, 1);
  EXPECT_EQ(m.text, kBrokenHeart + " ALERT Rule: &lt;p&gt;x&lt;/p&gt; | m\n&lt;b&gt;y&lt;/b&gt; ");
}

TEST(Render, ResolveReply) {
  std::string r = executeTextTemplate("<b>x</b> & \"y\"");
  EXPECT_EQ(r, "<mx-reply><blockquote><b>x</b> & \"y\"</blockquote></mx-reply>" + kGreenHeart +
                    " \xEF\xB8\x8F<b>RESOLVED</b>");
  EXPECT_EQ(kResolvedReplyBody, kGreenHeart + " \xEF\xB8\x8FRESOLVED");
}

}  // namespace
}  // namespace pelorin::grafana
