// HTML escaping and the link target: whatever the input, the output holds no raw "<", ">",
// double quote or apostrophe, and a link target holds no blank or control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/grafana/render.h"
#include "base/html/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text;
  pelorin::html::AppendEscapedText(text, in);
  std::string link;
  pelorin::html::AppendLinkTarget(link, in);
  for (const std::string* out : {&text, &link}) {
    if (out->find_first_of("<>\"'") != std::string::npos) std::abort();
  }
  for (char c : link) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) std::abort();
  }
  // The plain-text body of a message whose text came from this input holds no tag.
  std::string stripped = pelorin::grafana::stripHtmlTagsFromString("<p>" + text + "</p>");
  if (stripped.find('<') != std::string::npos) std::abort();
  return 0;
}
