// Errors of the client library and the server as error values: the text as
// the library gives it, the library's or the server's error number, and the
// kind of failure that number stands for.
#pragma once

#include "pkg/errors/error.h"

namespace sqlx {

errors::Error DatabaseError(unsigned number, const char* text);

}  // namespace sqlx
