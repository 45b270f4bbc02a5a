/*
 * Builds errors from errno values and puts prefixes on existing ones, keeping code and number so
 * that callers can still branch on the cause.
 */
#include "pkg/errors/error.h"

#include <cerrno>
#include <cstring>

namespace errors {

Code CodeOfErrno(int errnum) {
  switch (errnum) {
    case ETIMEDOUT:
      return Code::kTimeout;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
      return Code::kClosed;
    case ECONNREFUSED:
      return Code::kRefused;
    case EACCES:
    case EPERM:
      return Code::kDenied;
    case ENOENT:
      return Code::kNotFound;
    case EINVAL:
    case ENAMETOOLONG:
      return Code::kInvalid;
    default:
      return Code::kOther;
  }
}

// Adds no separator: the prefix must bring its own ": ".
Error Error::Prefixed(std::string_view prefix) const {
  std::string text(prefix);
  text += message_;
  return Error(std::move(text), code_, number_);
}

Error Error::FromErrno(const std::string& op, const std::string& what, int errnum) {
  std::string text = op;
  // With op "connect" and ECONNREFUSED, what "db" gives "connect db: ..." and an empty one
  // "connect: ...", both kRefused.
  if (!what.empty()) text += " " + what;
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), CodeOfErrno(errnum), errnum);
}

}  // namespace errors
