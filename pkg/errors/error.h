// Error values returned beside results. The message is the text that "%v"
// prints for the error in log lines and link diagnostics.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "pkg/errors/expected_fallback.h"
#endif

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

#if defined(__cpp_lib_expected)
template <typename T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
#else
template <typename T>
using Result = fallback::expected<T, Error>;
using Unexpected = fallback::unexpected<Error>;
#endif

// Success or an error, for operations without a result.
using Status = Result<void>;

// Use these rather than std::unexpected: they also serve the fuzzing build.
inline Unexpected Fail(std::string message) {
  return Unexpected(Error(std::move(message)));
}
inline Unexpected Fail(Error error) {
  return Unexpected(std::move(error));
}

}  // namespace errors
