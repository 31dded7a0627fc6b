// Bytes that must not outlive their use: keys, seeds, the plaintext of a room key. The buffer is
// wiped (OPENSSL_cleanse) when the value is destroyed, assigned over or moved from, and the type
// cannot be copied or printed, so a secret reaches a log only if someone writes view() there.
//
//   Secret key = Secret::Zeros(32);
//   RAND_bytes(key.bytes(), 32);
//   Use(key.view());                          // wiped when `key` goes
//
// Keep a Secret's size fixed after it is made: growing it reallocates and leaves the old buffer
// unwiped in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin::crypto {

class Secret {
 public:
  Secret() = default;
  // Takes `text`'s buffer and wipes what the move leaves in `text` (a short text's inline copy).
  explicit Secret(std::string&& text) : s_(std::move(text)) { Wipe(text); }
  static Secret Zeros(size_t size) { return Secret(std::string(size, '\0')); }
  static Secret Copy(std::string_view bytes) { return Secret(std::string(bytes)); }

  Secret(Secret&& other) noexcept : s_(std::move(other.s_)) { Wipe(other.s_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Wipe(s_);
      s_ = std::move(other.s_);
      Wipe(other.s_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(s_); }

  std::string_view view() const { return s_; }
  char* data() { return s_.data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(s_.data()); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Shortens the secret to its first `size` bytes (the tail is wiped first).
  void Truncate(size_t size) {
    if (size >= s_.size()) return;
    OPENSSL_cleanse(s_.data() + size, s_.size() - size);
    s_.resize(size);
  }

  // Wipes a string's whole buffer, the bytes past its end included, and empties it.
  static void Wipe(std::string& s) {
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
  }

 private:
  std::string s_;
};

}  // namespace pelorin::crypto
