// Each step checks what json::Parse checks at the same point, in the same order, so that the
// first error of a text walked in order is Parse's.
#include "base/json/reader.h"

namespace pelorin::json {

Value::Type Reader::Peek() {
  if (lex_.failed()) return Value::Type::kNull;
  lex_.SkipSpace();
  if (lex_.AtEnd()) {
    lex_.Fail("unexpected end of input");
    return Value::Type::kNull;
  }
  switch (lex_.Current()) {
    case '{': return Value::Type::kObject;
    case '[': return Value::Type::kArray;
    case '"': return Value::Type::kString;
    case 't':
    case 'f': return Value::Type::kBool;
    case 'n': return Value::Type::kNull;
    default:
      if (lex_.Current() == '-' || lex::Is(lex_.Current(), lex::kDigit)) {
        return Value::Type::kNumber;
      }
      lex_.FailAt(lex_.pos(), "looking for beginning of value");
      return Value::Type::kNull;
  }
}

bool Reader::Null() { return Peek() == Value::Type::kNull && !failed() && lex_.Literal("null"); }

bool Reader::Bool(bool& out) {
  if (Peek() != Value::Type::kBool) return false;
  out = lex_.Current() == 't';
  return lex_.Literal(out ? "true" : "false");
}

bool Reader::Number(std::string_view& text) {
  return Peek() == Value::Type::kNumber && lex_.Number(text);
}

bool Reader::String(std::string& out) {
  if (Peek() != Value::Type::kString) return false;
  out.clear();
  return lex_.String(&out);
}

bool Reader::Skip() { return !failed() && SkipValue(); }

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
      if (!Open(']')) return false;
      while (NextItem()) {
        if (!SkipValue()) return false;
      }
      return !failed();
    case Value::Type::kObject: {
      if (!Open('}')) return false;
      std::string key;  // decoded and dropped: keys are short, and checked like any string
      while (NextMember(key)) {
        if (!SkipValue()) return false;
      }
      return !failed();
    }
  }
  return false;
}

// At the container's opening byte: checks the nesting, steps in.
bool Reader::Open(char close) {
  if (depth_ + 1 > kMaxDepth) return lex_.Fail("nesting deeper than ", kMaxDepth, " levels");
  ++depth_;
  lex_.Literal(close == ']' ? "[" : "{");
  first_ = true;
  return true;
}

bool Reader::EnterObject() { return Peek() == Value::Type::kObject && Open('}'); }
bool Reader::EnterArray() { return Peek() == Value::Type::kArray && Open(']'); }

// Before an element other than the first: the comma, or the container's end (false then).
bool Reader::CloseOrComma(char close, const char* inside, const char* after) {
  lex_.SkipSpace();
  if (lex_.AtEnd()) return lex_.Fail(inside);
  if (lex_.Current() == ',') {
    lex_.Literal(",");
    return true;
  }
  if (lex_.Current() == close) {
    lex_.Literal(std::string_view(&close, 1));
    --depth_;
    first_ = false;  // the container just closed was an element of the one around it
    return false;
  }
  return lex_.FailAt(lex_.pos(), after);
}

bool Reader::NextItem() {
  if (failed()) return false;
  if (first_) {
    first_ = false;
    lex_.SkipSpace();
    if (!lex_.AtEnd() && lex_.Current() == ']') {
      lex_.Literal("]");
      --depth_;
      return false;
    }
    return true;
  }
  return CloseOrComma(']', "unexpected end of input in array", "after array element");
}

bool Reader::NextMember(std::string& key) {
  if (failed()) return false;
  if (first_) {
    first_ = false;
    lex_.SkipSpace();
    if (!lex_.AtEnd() && lex_.Current() == '}') {
      lex_.Literal("}");
      --depth_;
      return false;
    }
  } else if (!CloseOrComma('}', "unexpected end of input in object",
                           "after object key:value pair")) {
    return false;
  }
  lex_.SkipSpace();
  if (lex_.AtEnd()) return lex_.Fail("unexpected end of input in object");
  if (lex_.Current() != '"') return lex_.FailAt(lex_.pos(), "looking for beginning of object key");
  key.clear();
  if (!lex_.String(&key)) return false;
  lex_.SkipSpace();
  if (lex_.AtEnd()) return lex_.Fail("unexpected end of input in object");
  if (lex_.Current() != ':') return lex_.FailAt(lex_.pos(), "after object key");
  lex_.Literal(":");
  return true;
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
    std::string k;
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

}  // namespace pelorin::json
