#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lib {

// An error handed to the caller: the text that the caller prints or logs.
class Error {
 public:
  explicit Error(std::string message) : m_message(std::move(message)) {}
  const std::string& message() const { return m_message; }
  bool operator==(const Error&) const = default;

 private:
  std::string m_message;
};

// Error built from an errno value: "<context>: <strerror(errnum)>".
Error errno_error(const std::string& context, int errnum);

// A value or an error, after the std::expected of C++23.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : m_state(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return std::holds_alternative<T>(m_state); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<T>(m_state); }
  const T& value() const& { return std::get<T>(m_state); }
  T&& value() && { return std::get<T>(std::move(m_state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(m_state); }
  T value_or(T fallback) const { return has_value() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> m_state;
};

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : m_error(std::move(error)), m_failed(true) {}  // NOLINT
  static Status ok() { return {}; }

  explicit operator bool() const { return !m_failed; }
  const Error& error() const { return m_error; }

 private:
  Error m_error{""};
  bool m_failed = false;
};

}  // namespace lib

// Hands the error of a failed Status or Result to the caller.
#define TRY(expression_)                   \
  do {                                     \
    const auto& try_result_ = expression_; \
    if (!try_result_) {                    \
      return try_result_.error();          \
    }                                      \
  } while (false)
