/*
 * Opens a client connection and runs statements on it through a cache of prepared ones. Exec and
 * Query both get their statement from Prepared; on failure they pass the error code to Note, which
 * decides whether the connection is still usable, and then drop the statement. Ping reports its
 * failures to Note as well. The broken mark is not cleared again, so such a connection has to be
 * replaced.
 */
#include "pkg/sql/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <mutex>

#include "pkg/sql/database_error.h"

namespace sqlx {

namespace {

// mysql_init is not thread-safe until the library is initialised once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

unsigned Seconds(std::chrono::seconds s) {
  return static_cast<unsigned>(s.count());
}

// Server errors after which the session is over.
bool EndsSession(unsigned code) {
  return code == ER_SERVER_SHUTDOWN || code == ER_CONNECTION_KILLED ||
         code == ER_NEW_ABORTING_CONNECTION;
}

// One attempt at one server (`server` is ignored for a unix socket).
errors::Result<MYSQL*> ConnectTo(const Dsn& dsn, const Dsn::Server& server,
                                 const ConnectSettings& settings) {
  InitLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return errors::Fail("mysql_init: out of memory");

  unsigned protocol = dsn.network == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  unsigned connect_timeout = Seconds(settings.connect_timeout);
  unsigned read_timeout = Seconds(settings.read_timeout);
  unsigned write_timeout = Seconds(settings.write_timeout);
  my_bool report_truncation = 1;
  unsigned local_infile = 0;  // never let the server read client files
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_optionsv(m, MYSQL_REPORT_DATA_TRUNCATION, &report_truncation);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!dsn.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());

  const bool tcp = dsn.network != "unix";
  if (mysql_real_connect(m, tcp ? server.host.c_str() : nullptr, dsn.user.c_str(),
                         dsn.password.c_str(),
                         dsn.database.empty() ? nullptr : dsn.database.c_str(),
                         tcp ? server.port : 0, tcp ? nullptr : dsn.socket.c_str(), 0) == nullptr) {
    // The number and text are read before mysql_close, which frees the handle that holds them.
    auto error = errors::Fail(DatabaseError(mysql_errno(m), mysql_error(m)));
    mysql_close(m);
    return error;
  }
  return m;
}

}  // namespace

errors::Result<std::unique_ptr<Connection>> Connection::Open(const Dsn& dsn,
                                                             const ConnectSettings& settings) {
  // Every server of a list in order, the first that answers kept; when none
  // does, the last one's error.
  const std::vector<Dsn::Server> servers =
      dsn.network == "unix" ? std::vector<Dsn::Server>{{}} : ServersOf(dsn);
  // This error remains only if the list is empty. For a unix socket the list holds one blank
  // server, so the loop runs once.
  errors::Result<MYSQL*> m = errors::Fail("no server");
  for (const Dsn::Server& server : servers) {
    m = ConnectTo(dsn, server, settings);
    if (m) break;
  }
  if (!m) return errors::Fail(m.error());
  return std::unique_ptr<Connection>(new Connection(*m, settings.max_statements));
}

Connection::~Connection() {
  statements_.clear();  // before the connection they belong to
  mysql_close(mysql_);
}

// Client library errors and the codes that end a session make the connection broken; other server
// errors, such as a value too long for its column, leave it usable. The lost mark is narrower:
// CR_SERVER_LOST sets both, while a client error outside the list below sets only broken.
void Connection::Note(unsigned error_code) {
  if ((error_code >= CR_MIN_ERROR && error_code <= CR_MAX_ERROR) || EndsSession(error_code)) {
    broken_ = true;
    server_lost_ = error_code == CR_SERVER_GONE_ERROR || error_code == CR_SERVER_LOST ||
                   error_code == CR_CONNECTION_ERROR || error_code == CR_CONN_HOST_ERROR ||
                   EndsSession(error_code);
  }
}

// A poll with no waiting time. Readable data, a hang-up and a failed poll all count as closed, so
// the answer has meaning only between statements, when no reply is due.
bool Connection::ClosedByServer() const {
  pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
  if (p.fd < 0) return true;
  return poll(&p, 1, 0) != 0;
}

errors::Status Connection::Ping() {
  if (mysql_ping(mysql_) != 0) {
    Note(mysql_errno(mysql_));
    return errors::Fail(DatabaseError(mysql_errno(mysql_), mysql_error(mysql_)));
  }
  return {};
}

// The returned pointer belongs to the cache and is valid until Forget removes that text or a full
// cache is emptied. With a limit of 64, the 65th distinct text closes the 64 before it, so callers
// use the pointer at once and do not keep it.
errors::Result<Statement*> Connection::Prepared(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  if (statements_.size() >= max_statements_) statements_.clear();
  // A failed prepare leaves no statement to ask for its code, so the code comes back through this
  // variable.
  unsigned error_code = 0;
  auto stmt = Statement::Prepare(mysql_, sql, error_code);
  if (!stmt) {
    Note(error_code);
    return errors::Fail(stmt.error());
  }
  Statement* raw = stmt->get();
  statements_.emplace(sql, std::move(*stmt));
  return raw;
}

// A statement that failed is prepared afresh next time.
void Connection::Forget(const std::string& sql) {
  statements_.erase(sql);
}

errors::Result<int64_t> Connection::Exec(const std::string& sql, const Args& args) {
  auto stmt = Prepared(sql);
  if (!stmt) return errors::Fail(stmt.error());
  auto changed = (*stmt)->Exec(args);
  if (!changed) {
    // The code must be read before Forget, which destroys the statement that holds it.
    Note((*stmt)->error_code());
    Forget(sql);
  }
  return changed;
}

errors::Status Connection::Query(const std::string& sql, const Args& args,
                                 std::span<const ColumnSpec> columns, const RowSink& sink) {
  auto stmt = Prepared(sql);
  if (!stmt) return errors::Fail(stmt.error());
  // Rows may already have reached the sink when this fails, so a caller must not take them as the
  // full result.
  auto done = (*stmt)->Query(args, columns, sink);
  if (!done) {
    Note((*stmt)->error_code());
    Forget(sql);
  }
  return done;
}

}  // namespace sqlx
