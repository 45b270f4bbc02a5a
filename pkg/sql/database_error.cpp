#include "pkg/sql/database_error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <string>

namespace sqlx {
namespace {

errors::Code CodeOf(unsigned number) {
  switch (number) {
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
      return errors::Code::kDenied;
    case ER_BAD_DB_ERROR:
    case ER_NO_SUCH_TABLE:
    case ER_BAD_FIELD_ERROR:
    case CR_UNKNOWN_HOST:
      return errors::Code::kNotFound;
    // No connection could be had, or the one there was ended or timed out
    // (a read or connect time-out ends as a lost connection), or the server
    // ended the session: the statement did not run.
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_NEW_ABORTING_CONNECTION:
      return errors::Code::kNoAnswer;
    default:
      return errors::Code::kOther;
  }
}

}  // namespace

errors::Error DatabaseError(unsigned number, const char* text) {
  return errors::Error(std::string(text), CodeOf(number), static_cast<int>(number));
}

}  // namespace sqlx
