/*
 * Writes JSON values in one fixed byte form and signs or checks objects over that form. Append
 * walks the value recursively and passes each number to CanonicalInteger, which works on the
 * decimal text and never on a double. SignJson and VerifyJson both get their message from
 * SigningText, so signer and checker cover the same bytes. Failures travel up as Result errors,
 * and the partly written text is dropped.
 */
#include "crypto/e2ee/canonical.h"

#include <algorithm>
#include <vector>

#include "base/json/utf8.h"

namespace pelorin::crypto {
namespace {

// 2^53 - 1, the limit up to which a double holds each integer exactly.
constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Copies runs of ordinary bytes whole and breaks them only at a byte that needs an escape. It
// doesn't check UTF-8, so callers do that first.
void AppendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

// Appends to `out` as it goes, so after an error `out` holds a partial text that must not be used.
// The outermost value has depth 0, and the limit bounds the recursion.
Result<void> Append(std::string& out, const json::Value& v, int depth) {
  if (depth > json::kMaxDepth)
    return Error("canonical JSON: nesting deeper than " + std::to_string(json::kMaxDepth));
  switch (v.type()) {
    case json::Value::Type::kNull: out += "null"; return {};
    case json::Value::Type::kBool: out += v.boolean() ? "true" : "false"; return {};
    case json::Value::Type::kNumber: {
      Result<int64_t> n = CanonicalInteger(v.text());
      if (!n) return n.error();
      out += std::to_string(*n);
      return {};
    }
    case json::Value::Type::kString:
      if (!json::IsValidUtf8(v.text())) return Error("canonical JSON: a string is not UTF-8");
      AppendCanonicalString(out, v.text());
      return {};
    case json::Value::Type::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        if (Result<void> r = Append(out, item, depth + 1); !r) return r;
      }
      out += ']';
      return {};
    }
    case json::Value::Type::kObject: {
      // Byte order of UTF-8 is code point order.
      std::vector<const std::pair<std::string, json::Value>*> members;
      // Sorting pointers leaves the caller's object in its own order and copies no values.
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        const std::string& key = members[i]->first;
        // Equal keys are neighbours after the sort, so comparing with the previous one finds every
        // duplicate.
        if (i > 0 && members[i - 1]->first == key)
          return Error("canonical JSON: duplicate key \"" + key + "\"");
        if (!json::IsValidUtf8(key)) return Error("canonical JSON: a key is not UTF-8");
        if (i > 0) out += ',';
        AppendCanonicalString(out, key);
        out += ':';
        if (Result<void> r = Append(out, members[i]->second, depth + 1); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return Error("canonical JSON: unknown value type");
}

json::Value* FindMember(json::Value& object, std::string_view key) {
  for (auto& m : object.members())
    if (m.first == key) return &m.second;
  return nullptr;
}

// The member `key` of `object`, added as an empty object when absent.
json::Value& ObjectMember(json::Value& object, std::string_view key) {
  // The reference points into the object's member list, so adding another member to the same
  // object may invalidate it.
  if (json::Value* v = FindMember(object, key)) return *v;
  object.members().emplace_back(std::string(key), json::Value::Object());
  return object.members().back().second;
}

}  // namespace

// Gathers the digits and a power of ten, then reduces them to a plain integer. For "1.50e1" the
// digits are 150 and the exponent is -2 + 1 = -1; dropping one trailing zero gives 15 with
// exponent 0.
Result<int64_t> CanonicalInteger(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error("canonical JSON: number " + std::string(text) + " " + std::string(why));
  };
  // number = [-] int [. digits] [(e|E) [+|-] digits], as the reader accepted it.
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;  // every significant digit, integer and fraction part
  size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  if (i == int_start) return bad("is not a number");
  int64_t exponent = 0;  // value = digits * 10^exponent
  if (i < text.size() && text[i] == '.') {
    size_t frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) digits += text[i++];
    if (i == frac_start) return bad("is not a number");
    exponent -= static_cast<int64_t>(i - frac_start);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    size_t exp_start = i;
    int64_t e = 0;
    while (i < text.size() && IsDigit(text[i])) {
      // Past a million the value is 0 or out of range anyway; stop counting before overflow.
      if (e < 1000000) e = e * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return bad("is not a number");
    exponent += exp_negative ? -e : e;
  }
  if (i != text.size()) return bad("is not a number");

  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return int64_t{0};  // every zero, "-0" included
  // Leading zeros must go before the length is measured, or "0001" would count as four digits.
  // What is left starts with a nonzero digit, which also stops the loop below before the string is
  // empty.
  digits.erase(0, lead);
  while (exponent < 0 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // A nonzero digit still stands after the decimal point, as in "1.5".
  if (exponent < 0) return bad("is not an integer");
  // 2^53 has 16 digits.
  if (static_cast<int64_t>(digits.size()) + exponent > 16) return bad("is out of range");
  // The length check above keeps this to at most 15 added zeros, and 16 digits can't overflow
  // int64_t in the loop below.
  digits.append(static_cast<size_t>(exponent), '0');
  int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (value > kMaxSafeInteger) return bad("is out of range");
  return negative ? -value : value;
}

Result<std::string> CanonicalJson(const json::Value& value) {
  std::string out;
  if (Result<void> r = Append(out, value, 0); !r) return r.error();
  return out;
}

Result<std::string> SigningText(const json::Value& object) {
  if (!object.is_object()) return Error("signing: not a JSON object");
  // Works on a copy, so the caller's object keeps its signatures and unsigned data.
  json::Value copy = json::Value::Object();
  copy.members().reserve(object.members().size());
  for (const auto& m : object.members())
    if (m.first != "signatures" && m.first != "unsigned") copy.members().push_back(m);
  return CanonicalJson(copy);
}

Result<void> SignJson(json::Value& object, std::string_view entity, std::string_view key_id,
                      Signer& signer) {
  // The text is built and signed before anything is added, so a failure in either step leaves
  // `object` unchanged. Adding the signature afterwards doesn't alter the signed text, because
  // SigningText leaves "signatures" out.
  Result<std::string> text = SigningText(object);
  if (!text) return text.error();
  Result<std::string> signature = signer.Sign(*text);
  if (!signature) return Error::Wrap("signing", signature.error().text());
  json::Value& signatures = ObjectMember(object, "signatures");
  if (!signatures.is_object()) return Error("signing: \"signatures\" is not an object");
  json::Value& by = ObjectMember(signatures, entity);
  if (!by.is_object()) return Error("signing: \"signatures\" of an entity is not an object");
  // Signing again with the same key ID replaces the old signature; a second member of that name
  // would make the object fail as canonical JSON.
  if (json::Value* old = FindMember(by, key_id)) {
    *old = json::Value::String(std::move(*signature));
  } else {
    by.members().emplace_back(std::string(key_id), json::Value::String(std::move(*signature)));
  }
  return {};
}

Result<void> VerifyJson(const json::Value& object, std::string_view entity,
                        std::string_view key_id, std::string_view public_key, Engine& engine) {
  if (!object.is_object()) return Error("signature check: not a JSON object");
  const json::Value* signatures = object.find("signatures");
  // Each lookup goes on only if the level above is an object, so a missing or wrongly typed level
  // ends in the same "no signature" error.
  const json::Value* by = signatures && signatures->is_object() ? signatures->find(entity) : nullptr;
  const json::Value* signature = by && by->is_object() ? by->find(key_id) : nullptr;
  if (!signature || !signature->is_string())
    return Error("signature check: no signature by " + std::string(entity) + " with " +
                 std::string(key_id));
  // The text is rebuilt from the object as it is now, so a change to any covered member since
  // signing makes the check fail.
  Result<std::string> text = SigningText(object);
  if (!text) return text.error();
  if (Result<void> r = engine.VerifyEd25519(public_key, *text, signature->text()); !r)
    return Error::Wrap("signature check", r.error().text());
  return {};
}

}  // namespace pelorin::crypto
