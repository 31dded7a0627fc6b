// Writes all of a text to a file descriptor: short writes are continued and EINTR is retried.
// Returns false when the descriptor refused the rest (its error is in errno).
#pragma once

#include <string_view>

namespace pelorin::textio {

bool WriteAll(int fd, std::string_view data);

}  // namespace pelorin::textio
