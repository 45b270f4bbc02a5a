// Error values returned beside results. The message is the text that "%v"
// prints for the error in log lines and link diagnostics; the code says what
// kind of failure it is, so that callers branch on it and never on the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "pkg/errors/expected_fallback.h"
#endif

namespace errors {

enum class Code : uint8_t {
  kOther,     // none of the below, or not known
  kTimeout,   // a deadline passed before the answer or the I/O came
  kClosed,    // the link or the peer's end is closed, or there is no link
  kRefused,   // the peer turned the connection away
  kDenied,    // the peer or the system allows it not to this user
  kNotFound,  // what was named does not exist
  kInvalid,   // the input or the request is malformed or out of bounds
  // The peer did not answer: it could not be reached, the link to it was
  // lost, or its answer did not come in time. Trying again later may help.
  kNoAnswer,
};

class Error {
 public:
  explicit Error(std::string message, Code code = Code::kOther, int number = 0)
      : message_(std::move(message)), code_(code), number_(number) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  // The source's own number, 0 when it has none: errno for a system call,
  // the server's or the client library's error number for a database call.
  int number() const { return number_; }

  // The same error, its message behind `prefix`: for callers that say where
  // a failure happened without losing what it was.
  Error Prefixed(std::string_view prefix) const;

  // A system call failure: "<op> <what>: <strerror(errnum)>", with the code
  // errnum stands for and errnum as the number.
  static Error FromErrno(const std::string& op, const std::string& what, int errnum);

 private:
  std::string message_;
  Code code_;
  int number_;
};

// What an errno value stands for (kOther for most).
Code CodeOfErrno(int errnum);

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
inline Unexpected Fail(Code code, std::string message) {
  return Unexpected(Error(std::move(message), code));
}
inline Unexpected Fail(Error error) {
  return Unexpected(std::move(error));
}

}  // namespace errors
