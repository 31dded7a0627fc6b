#include "relay/txn.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace pelorin::relay {
namespace {

constexpr std::string_view kRoots = "roots=", kUpdates = " updates=", kResolved = " resolved=";

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest fetched once (an EVP_sha256() per use fetched it again each time, some 200 ns of
// a 440 ns ID in bench/micro.sh's GroupTransactionID), and a context per thread, reset per use.
const EVP_MD* Sha256Digest() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// SHA-256 over the parts, each after its length (8 bytes, little-endian), so that no two lists
// of parts meet. One at a time per thread. OpenSSL fails here only without memory, which the
// process cannot go on from.
class Sha256 {
 public:
  Sha256() : ctx_(Context()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Sha256Digest(), nullptr) != 1) std::abort();
  }
  Sha256& Part(std::string_view part) {
    unsigned char size[8];
    for (size_t i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(part.size() >> (8 * i));
    if (EVP_DigestUpdate(ctx_, size, sizeof size) != 1 ||
        EVP_DigestUpdate(ctx_, part.data(), part.size()) != 1) {
      std::abort();
    }
    return *this;
  }
  Sha256& Number(uint64_t n) {
    char text[20];
    auto end = std::to_chars(text, text + sizeof text, n).ptr;
    return Part(std::string_view(text, static_cast<size_t>(end - text)));
  }
  // The first `bytes` bytes of the digest in lower-case hex.
  std::string Hex(size_t bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, md.data(), &size) != 1 || size < bytes) std::abort();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    for (size_t i = 0; i < bytes; ++i) {
      out += kDigits[md[i] >> 4];
      out += kDigits[md[i] & 15];
    }
    return out;
  }

 private:
  static EVP_MD_CTX* Context() {
    thread_local std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    return ctx.get();
  }
  EVP_MD_CTX* ctx_;
};

// A whole decimal number at the start of `s`, which it then leaves.
bool TakeNumber(std::string_view& s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string WriteLive(const LiveRecord& r, std::string_view state) {
  std::string out;
  out.reserve(48 + r.resolvedBy.size() + state.size());
  out.append(kRoots).append(std::to_string(r.roots));
  out.append(kUpdates).append(std::to_string(r.updates));
  if (r.consumed()) out.append(kResolved).append(r.resolvedBy);
  out += '\n';
  out.append(state);
  return out;
}

std::string WriteLiveOver(const LiveRecord& r, std::string&& state) {
  std::string line = WriteLive(r, {});
  if (state.capacity() - state.size() < line.size()) return WriteLive(r, state);
  state.insert(0, line);  // moves the state along in its buffer
  return std::move(state);
}

LiveEntry ReadLive(std::string_view text) {
  std::string_view s = text;
  LiveRecord r;
  size_t eol = s.find('\n');
  if (!TakePrefix(s, kRoots) || eol == std::string_view::npos || !TakeNumber(s, r.roots) ||
      !TakePrefix(s, kUpdates) || !TakeNumber(s, r.updates)) {
    return {LiveRecord{}, text};
  }
  if (TakePrefix(s, kResolved)) {
    size_t end = s.find('\n');
    r.resolvedBy = std::string(s.substr(0, end));
    s.remove_prefix(end);
  }
  if (!TakePrefix(s, "\n")) return {LiveRecord{}, text};
  return {std::move(r), s};
}

std::string IdentityDigest(std::string_view identity) {
  return Sha256().Part(identity).Hex(16);
}

std::string TransactionID(std::string_view room, std::string_view key, const LiveRecord& r,
                          Step step, size_t index, std::string_view identityDigest,
                          std::string_view root) {
  std::string hex = Sha256()
                        .Part("pelorin live post")
                        .Part(room)
                        .Part(key)
                        .Number(r.roots)
                        .Number(r.updates)
                        .Number(static_cast<uint64_t>(step))
                        .Number(index)
                        .Part(identityDigest)
                        .Part(root)
                        .Hex(20);
  return "pelorin_l" + hex;
}

}  // namespace pelorin::relay
