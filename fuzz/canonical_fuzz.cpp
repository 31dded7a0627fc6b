// Matrix's canonical JSON of any text the reader accepts (signed key objects come from other
// users' devices): never crashes; the canonical text reads back to itself; where every number is
// an integer, nlohmann's sorted compact dump (what the tests' device signs) is the same text.
// Base64 of the same bytes: a decoded text encodes back to itself without padding.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "crypto/e2ee/base64.h"
#include "crypto/e2ee/canonical.h"

namespace {

bool IntegersOnly(const nlohmann::json& j) {
  if (j.is_number_float()) return false;
  if (j.is_structured())
    for (const auto& item : j)
      if (!IntegersOnly(item)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace pelorin;

  if (std::optional<std::string> raw = crypto::DecodeBase64(text)) {
    std::string_view unpadded = text.substr(0, text.find('='));
    if (crypto::EncodeBase64(*raw) != unpadded) std::abort();
  }

  Result<json::Value> v = json::Parse(text);
  if (!v) return 0;
  Result<std::string> canonical = crypto::CanonicalJson(*v);
  if (!canonical) return 0;
  Result<json::Value> again = json::Parse(*canonical);
  if (!again) std::abort();
  Result<std::string> twice = crypto::CanonicalJson(*again);
  if (!twice || *twice != *canonical) std::abort();
  // The reader turns invalid UTF-8 into U+FFFD, nlohmann refuses it: compare valid input only.
  nlohmann::json ref = nlohmann::json::parse(text, nullptr, false);
  if (!ref.is_discarded() && IntegersOnly(ref) && ref.dump() != *canonical) std::abort();
  return 0;
}
