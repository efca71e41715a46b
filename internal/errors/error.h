#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::errors {

// An error value: a chain of contexts ending in a root cause. Copies are cheap and share the chain, so an
// error can be compared by identity (Is) after it has been wrapped, copied or returned through many layers.
class Error {
 public:
  // A root cause with the given text.
  explicit Error(std::string message);
  // A root cause that also carries a machine-readable code, such as a PostgreSQL SQLSTATE.
  Error(std::string message, std::string code);
  // The context in front of the cause; the cause stays reachable through Cause().
  Error(std::string context, Error cause);

  // "context: context: root cause".
  [[nodiscard]] std::string Text() const;
  // This error's own message or context, without what it wraps.
  [[nodiscard]] const std::string& Message() const;
  // The wrapped error; nullopt at the root.
  [[nodiscard]] std::optional<Error> Cause() const;
  // The code of the nearest error in the chain that has one; empty when none has.
  [[nodiscard]] std::string_view Code() const;
  // True when target is this very error object or one anywhere in its chain of causes.
  [[nodiscard]] bool Is(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Puts context in front of cause, ready to return from a function that yields a Result.
inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected<Error>(Error(std::move(context), std::move(cause)));
}

}  // namespace quarn::errors
