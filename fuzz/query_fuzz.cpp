// The query decoding of the forward route: never crashes, and the room lookup agrees with the
// full decoding (first value of the exact name).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto pairs = pelorin::http::ParseQuery(query);
  std::optional<std::string> first;
  for (auto& [name, value] : pairs) {
    if (name == "roomId") {
      first = value;
      break;
    }
  }
  if (pelorin::http::FirstQueryValue(query, "roomId") != first) std::abort();
  // Decoding never grows the text.
  for (auto& [name, value] : pairs) {
    if (name.size() + value.size() > size) std::abort();
  }
  return 0;
}
