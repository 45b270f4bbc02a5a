#include "gateway/check/db_check.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include "gateway/store/db_instance.h"
#include "pkg/sql/connection.h"
#include "pkg/sql/dsn.h"

namespace gateway::check {
namespace {

// The columns gateway maps; every one must be there.
constexpr sqlx::ColumnSpec kColumns[] = {
    {"exten", sqlx::Kind::Text},  {"exttype", sqlx::Kind::Text},  {"devtype", sqlx::Kind::Text},
    {"patype", sqlx::Kind::Text}, {"priority", sqlx::Kind::Text}, {"special", sqlx::Kind::Number},
    {"status", sqlx::Kind::Text}, {"remark", sqlx::Kind::Text},
};
// LIMIT 0 returns no rows, yet the server still has to find the table and every named column and
// to grant SELECT.
constexpr const char* kSelect =
    "SELECT exten, exttype, devtype, patype, priority, special, status, remark FROM t_extension "
    "LIMIT 0";
// Matches no row: only the right to update the columns gateway writes is
// tried.
constexpr const char* kUpdate =
    "UPDATE t_extension SET patype = patype, status = status WHERE 1 = 0";

// What to do about a statement's failure, by the server's error number.
std::string Advice(const errors::Error& error, const configs::Config& c, const char* right) {
  if (error.number() == ER_NO_SUCH_TABLE) {
    return fmt::format("create table t_extension in {} (tests/support/t_extension.sql shows it)",
                       c.MysqlDBName);
  }
  if (error.number() == ER_BAD_FIELD_ERROR) {
    return "give t_extension the columns exten, exttype, devtype, patype, priority, special, "
           "status, remark";
  }
  if (error.code() == errors::Code::kDenied) {
    return fmt::format("GRANT {} ON {}.t_extension TO '{}'", right, c.MysqlDBName, c.MysqlDBUser);
  }
  return "check that the database server is up";
}

// A failed login's cause in plain words, and the keys to look at. The
// client's texts end in a bare error number, "(115)", that says nothing to
// an operator.
std::pair<std::string, std::string> LoginProblem(const errors::Error& error,
                                                 const configs::Config& c) {
  const std::string& message = error.message();
  switch (error.number()) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
      return {fmt::format("no database server accepts connections at {}:3306", c.MysqlDBHost),
              "start the database server, or correct mysqlDBHost (the port is always 3306)"};
    case CR_UNKNOWN_HOST:
      return {fmt::format("the host name {} is not known", c.MysqlDBHost), "correct mysqlDBHost"};
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      return {fmt::format("the server at {}:3306 broke off the login, as a server that is no "
                          "database server or is overloaded does",
                          c.MysqlDBHost),
              "check that mysqlDBHost names the database server, and that it is healthy"};
    case ER_BAD_DB_ERROR:
      return {message, fmt::format("correct mysqlDBName, or create database {}", c.MysqlDBName)};
    default:
      break;
  }
  if (error.code() == errors::Code::kDenied) {
    return {message,
            "check mysqlDBUser and mysqlDBSecret, and that the user may log in from "
            "this server"};
  }
  std::string cause = message;
  if (size_t open = cause.rfind(" ("); open != std::string::npos && cause.ends_with(")")) {
    cause.erase(open);
  }
  if (size_t code = cause.rfind(", system error"); code != std::string::npos) cause.erase(code);
  return {cause, "check mysqlDBHost, mysqlDBUser, mysqlDBSecret and mysqlDBName"};
}

// One host, or several comma-separated, split as the daemon splits them
// (store::ServerList: "host:3306" each, an empty entry left empty); then
// the connection text it makes of them, with the password masked, must
// parse.
errors::Status ServerListRule(const configs::Config& c) {
  const auto refused =
      errors::Fail("is not a host name or address, nor a comma-separated list of them");
  const std::string servers = store::ServerList(c.MysqlDBHost);
  for (size_t at = 0; at <= servers.size();) {
    const size_t comma = std::min(servers.find(',', at), servers.size());
    const std::string_view server = std::string_view(servers).substr(at, comma - at);
    if (server.size() <= std::string_view(":3306").size() ||
        server.find_first_of(" \t/") != std::string_view::npos) {
      return refused;
    }
    at = comma + 1;
  }
  auto dsn = sqlx::ParseDsn(store::ConnectionText(store::DbSettingsFrom(c), store::kPasswordMask));
  if (!dsn) return refused;
  return {};
}

}  // namespace

std::vector<::check::Key> DatabaseKeys() {
  using configs::Config;
  return {
      // One host or several, comma-separated: the rule is the daemon's own
      // reading of the connection text it makes from them.
      {"mysqlDBHost", ::check::Field(&Config::MysqlDBHost), ::check::KeyKind::kText,
       ServerListRule},
      {"mysqlDBUser", ::check::Field(&Config::MysqlDBUser), ::check::KeyKind::kText},
      {"mysqlDBSecret", ::check::Field(&Config::MysqlDBSecret), ::check::KeyKind::kSecret},
      {"mysqlDBName", ::check::Field(&Config::MysqlDBName), ::check::KeyKind::kText},
  };
}

void CheckDatabase(::check::Report& report, const configs::Config& config,
                   std::chrono::seconds timeout) {
  store::DbSettings settings;
  settings.User = config.MysqlDBUser;
  settings.Host = config.MysqlDBHost;
  settings.Name = config.MysqlDBName;
  const std::string where = fmt::format("database {}@{}:3306/{}", config.MysqlDBUser,
                                        config.MysqlDBHost, config.MysqlDBName);
  // The text the daemon connects with, so both read it alike.
  auto dsn = sqlx::ParseDsn(store::ConnectionText(settings, config.MysqlDBSecret));
  if (!dsn) {
    report.Fail(where + " login", "the connection text is rejected",
                "check mysqlDBHost, mysqlDBUser and mysqlDBName for stray '/', '@' or '?'");
    report.Skip(fmt::format("database table {}.t_extension", config.MysqlDBName),
                "no database login");
    return;
  }
  sqlx::ConnectSettings connect;
  connect.connect_timeout = timeout;
  connect.read_timeout = timeout;
  connect.write_timeout = timeout;
  const std::string table = fmt::format("database table {}.t_extension", config.MysqlDBName);
  auto conn = sqlx::Connection::Open(*dsn, connect);
  if (!conn) {
    auto [cause, todo] = LoginProblem(conn.error(), config);
    report.Fail(where + " login", cause, todo);
    report.Skip(table + " columns and SELECT", "no database login");
    report.Skip(table + " UPDATE", "no database login");
    return;
  }
  report.Ok(where + " login");

  auto selected = (*conn)->Query(kSelect, {}, kColumns, [](std::vector<sqlx::Value>&) {});
  if (!selected) {
    report.Fail(table + " columns and SELECT", selected.error().message(),
                Advice(selected.error(), config, "SELECT"));
  } else {
    report.Ok(table + " columns and SELECT");
  }
  auto updated = (*conn)->Exec(kUpdate, {});
  if (!updated) {
    report.Fail(table + " UPDATE", updated.error().message(),
                Advice(updated.error(), config, "UPDATE"));
  } else {
    report.Ok(table + " UPDATE");
  }
}

}  // namespace gateway::check
