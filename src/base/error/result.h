// Error values passed up to the caller instead of exceptions.
//
//   Result<SendResult> r = co_await writer.Send(room, body, html);
//   if (!r) return r.error();        // the text travels up unchanged
//   Use(r->EventID);
//
// The member names follow std::expected so that moving to C++23 is a rename.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pelorin {

// The text of a failure, exactly as it will be logged or returned.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

  // For an error that an HTTP answer caused: its status (0 for none), and for a 429 the
  // seconds it asked to wait (-1 for none). The text stays the whole story; these let a caller
  // answer its own client by them.
  int status() const { return status_; }
  int retryAfterSeconds() const { return retry_after_; }
  Error&& WithStatus(int status, int retryAfterSeconds = -1) && {
    status_ = status;
    retry_after_ = retryAfterSeconds;
    return std::move(*this);
  }

  // "<prefix>: <cause>", the form used for errors that carry a cause.
  static Error Wrap(std::string_view prefix, std::string_view cause) {
    std::string t(prefix);
    t += ": ";
    t += cause;
    return Error(std::move(t));
  }

 private:
  std::string text_;
  int status_ = 0;
  int retry_after_ = -1;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

}  // namespace pelorin
