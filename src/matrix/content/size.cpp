#include "matrix/content/size.h"

#include <string>

#include "base/json/json.h"

namespace pelorin::matrix {
namespace {

// The content members around the two bodies, as MessageContent writes them.
constexpr std::string_view kContentFrame =
    R"({"msgtype":"m.text","body":,"format":"org.matrix.custom.html","formatted_body":})";

}  // namespace

size_t BodyBytes(std::string_view piece) {
  thread_local std::string scratch;  // kept, so that measuring allocates nothing
  scratch.clear();
  json::AppendString(scratch, piece);
  return scratch.size() - 2;
}

size_t EventBytes(std::string_view body, std::string_view formattedBody) {
  return kContentFrame.size() + 4 + BodyBytes(formattedBody) + BodyBytes(body) + kEnvelopeBytes;
}

}  // namespace pelorin::matrix

namespace pelorin::matrix {

size_t EventBytesBound(std::string_view body, std::string_view formattedBody) {
  return kContentFrame.size() + 4 + 6 * (body.size() + formattedBody.size()) + kEnvelopeBytes;
}

}  // namespace pelorin::matrix
