// Each step checks what json::Parse checks at the same point, in the same order, so that the
// first error of a text walked in order is Parse's.
#include "base/json/reader.h"

#include <cstring>

namespace pelorin::json {

// Out of line and cold: the errors of the inline steps.
[[gnu::cold]] void Reader::NoValue() {
  if (lex_.AtEnd()) {
    lex_.Fail("unexpected end of input");
  } else {
    lex_.FailAt(lex_.pos(), "looking for beginning of value");
  }
}

[[gnu::cold]] bool Reader::KeyMissing() {
  if (lex_.AtEnd()) return lex_.Fail("unexpected end of input in object");
  return lex_.FailAt(lex_.pos(), "looking for beginning of object key");
}

[[gnu::cold]] bool Reader::ColonMissing() {
  if (lex_.AtEnd()) return lex_.Fail("unexpected end of input in object");
  return lex_.FailAt(lex_.pos(), "after object key");
}

bool Reader::SkipValue() {
  std::string_view number;
  switch (Peek()) {
    case Value::Type::kNull:
      return !failed() && lex_.Literal("null");
    case Value::Type::kBool:
      return lex_.Literal(lex_.Current() == 't' ? "true" : "false");
    case Value::Type::kNumber:
      return lex_.Number(number);
    case Value::Type::kString:
      return lex_.String(nullptr);
    case Value::Type::kArray:
      if (!Open()) return false;
      while (NextItem()) {
        if (!SkipValue()) return false;
      }
      return !failed();
    case Value::Type::kObject: {
      if (!Open()) return false;
      while (Between('}', "unexpected end of input in object", "after object key:value pair")) {
        // The key, checked and dropped.
        lex_.SkipSpace();
        if (lex_.AtEnd() || lex_.Current() != '"') return KeyMissing();
        if (!lex_.String(nullptr)) return false;
        lex_.SkipSpace();
        if (lex_.AtEnd() || lex_.Current() != ':') return ColonMissing();
        lex_.Step();
        if (!SkipValue()) return false;
      }
      return !failed();
    }
  }
  return false;
}

bool Reader::End() {
  if (failed()) return false;
  lex_.SkipSpace();
  if (!lex_.AtEnd()) return lex_.FailAt(lex_.pos(), "after top-level value");
  return true;
}

Result<Outline> Check(std::string_view text, std::string_view key) {
  Reader r(text);
  Outline o;
  o.type = r.Peek();
  if (o.type == Value::Type::kObject) {
    r.EnterObject();
    std::string_view k;
    while (r.NextMember(k)) {
      if (k == key) o.keyed = r.Peek();
      if (!r.Skip()) break;
    }
  } else {
    r.Skip();
  }
  if (r.failed() || !r.End()) return Error(r.error());
  return o;
}

std::optional<Outline> QuickOutline(std::string_view text, std::string_view key) {
  if (!key.empty() && (memmem(text.data(), text.size(), key.data(), key.size()) != nullptr ||
                       std::memchr(text.data(), '\\', text.size()) != nullptr)) {
    return std::nullopt;
  }
  Outline o;
  o.type = Reader(text).Peek();  // kNull also for no value or a byte no value starts with
  return o;
}

}  // namespace pelorin::json
