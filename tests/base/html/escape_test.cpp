#include "base/html/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::html {
namespace {

TEST(EscapedText, References) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text, kept", "plain text, kept"},
      {"<b>&</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"1+1", "1&#43;1"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},  // NUL: U+FFFD
      {"&amp;", "&amp;amp;"},                       // references in the text are text
      {"caf\xC3\xA9 \xF0\x9F\x92\x94\n\t", "caf\xC3\xA9 \xF0\x9F\x92\x94\n\t"},
      {"\xFF<", "\xFF&lt;"},                          // bytes of broken UTF-8 as they came
  };
  for (const Case& c : cases) {
    std::string out = "x";  // appends
    AppendEscapedText(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

TEST(SafeLinkScheme, Schemes) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://g.example/", true}, {"HTTP://g.example/", true}, {"mailto:ops@x", true},
      {"MailTo:ops@x", true},       {"relative/path", true},     {"", true},
      {"/a:b", true},               {"javascript:x", false},     {"JAVASCRIPT:x", false},
      {"data:text/html,x", false},  {"vbscript:x", false},       {"ftp://x", false},
      {" https://x", false},  // the scheme is " https"
      {":x", false},          // an empty scheme is not one of the three
  };
  for (const Case& c : cases) EXPECT_EQ(SafeLinkScheme(c.url), c.want) << c.url;
}

TEST(LinkTarget, Cases) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://g.example/d?a=1&b=2", "https://g.example/d?a=1&amp;b=2"},
      {"HTTPS://g.example/", "HTTPS://g.example/"},
      {"mailto:ops@example.org", "mailto:ops@example.org"},
      {"javascript:alert(1)", std::string(kUnsafeLinkMarker)},
      {"JavaScript:x", std::string(kUnsafeLinkMarker)},
      {"data:text/html,x", std::string(kUnsafeLinkMarker)},
      {"/a:b", "/a:b"},  // a slash before the first colon: no scheme
      {"relative/path", "relative/path"},
      {"", ""},
      {"/a b\"c'd<e>f", "/a%20b%22c%27d%3ce%3ef"},
      {"/caf\xC3\xA9", "/caf%c3%a9"},
      {"/100%25/50%/%zz", "/100%25/50%25/%25zz"},
      {"/a+b()|\\^`{}", "/a&#43;b%28%29%7c%5c%5e%60%7b%7d"},
      {"/\t\x7f", "/%09%7f"},
      // "&" and "+" next to "%": the kept-escape rule sees only hex digits.
      {"/%4&x", "/%254&amp;x"},
      {"/%41&%2+", "/%41&amp;%252&#43;"},
      {"&+", "&amp;&#43;"},
      {"/x%", "/x%25"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLinkTarget(out, c.url);
    EXPECT_EQ(out, c.want) << c.url;
  }
}

// Runs written as they are, pieces with bytes to encode, and references, one after another.
TEST(LinkTarget, PiecesInTurn) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"a b&c d+e", "a%20b&amp;c%20d&#43;e"},
      {" &", "%20&amp;"},
      {"/q?x=\xC3\xA9t\xC3\xA9&y=1&z=%7e%", "/q?x=%c3%a9t%c3%a9&amp;y=1&amp;z=%7e%25"},
      {"++ok", "&#43;&#43;ok"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLinkTarget(out, c.url);
    EXPECT_EQ(out, c.want) << c.url;
  }
}

}  // namespace
}  // namespace pelorin::html
