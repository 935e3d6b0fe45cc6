#pragma once
// Errors travel as values. An Error carries the system's own text ("not found drivers", ...) and,
// where it wraps a system failure, the error_code it came from so callers can branch on codes.

#include <cassert>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace korvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  // Wraps a system error by its message.
  static Error fromCode(std::error_code code);

  // An error of this text that happened because of `cause`: callers see the text (and answer with it);
  // the cause, with its code, goes into the log line of whoever handles the error.
  Error(std::string text, const Error& cause);

  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }
  // The cause's own words ("" when there is none).
  const std::string& cause() const { return cause_; }

 private:
  std::string text_;
  std::error_code code_;
  std::string cause_;
};

// The text, then the cause when there is one: "huawei lte driver error: Get "...": i/o timeout".
std::ostream& operator<<(std::ostream& out, const Error& e);

// A system error's message with its first letter in lower case ("connection refused"): a cause is
// written in lower case where it follows the operation inside a longer error text.
std::string causeText(std::error_code code);

// The code every time-out carries, so callers test `error().code() == std::errc::timed_out`.
inline std::error_code timedOut() { return std::make_error_code(std::errc::timed_out); }

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status Ok() { return {}; }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace korvane
