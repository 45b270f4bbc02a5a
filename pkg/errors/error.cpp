/*
 * Turns an errno value into an Error's text; an empty `what` leaves no stray space before the
 * colon.
 */
#include "pkg/errors/error.h"

#include <cstring>

namespace errors {

Error Error::FromErrno(const std::string& op, const std::string& what, int errnum) {
  std::string text = op;
  if (!what.empty()) text += " " + what;
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text));
}

}  // namespace errors
