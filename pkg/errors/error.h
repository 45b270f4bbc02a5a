// Error values returned beside results. The message is the text that "%v"
// prints for the error in log lines and link diagnostics.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace errors {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // A system call failure: "<op> <what>: <strerror(errnum)>".
  static Error FromErrno(const std::string& op, const std::string& what, int errnum);

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations without a result.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace errors
