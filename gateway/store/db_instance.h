// The opening of gateway's database at start-up.
#pragma once

#include <string>
#include <string_view>

#include "common/config/config.h"
#include "pkg/log/logger.h"
#include "pkg/sql/engine.h"

namespace gateway::store {

// What CreateDBInstance needs from the configuration.
struct DbSettings {
  std::string User;         // MysqlDBUser
  std::string Secret;       // MysqlDBSecret
  std::string Host;         // MysqlDBHost: one host, or several comma-separated
  std::string Name;         // MysqlDBName
  std::string LogInfoPath;  // the layer's own log, appended
  logging::Level LogLevel = logging::Level::Info;
  sqlx::EngineSettings engine;  // pool size and timeouts
};

// Stands for the password in the "mysql url" line.
inline constexpr std::string_view kPasswordMask = "****";

// "user:password@tcp(host:3306)/name?charset=utf8" with the given password;
// with several hosts, "tcp(host1:3306,host2:3306)", tried in that order on
// every connection.
std::string ConnectionText(const DbSettings& settings, std::string_view password);

// "host:3306" for one host; for "db1, db2" (comma-separated, blanks around
// each name dropped) "db1:3306,db2:3306". An empty entry stays empty, which
// the connection text's parser refuses.
std::string ServerList(std::string_view hosts);

// Opens the database and returns the layer, which lives until the process
// ends (never closed; safe for concurrent statements):
// 1. logs "mysql url <text with the password masked>" at Info;
// 2. makes the layer; a connection text it rejects is logged at Panic,
//    which ends the process with a failure status;
// 3. pings once (the layer reports it on standard output); a failure is
//    logged at Error and then SIGINT ends the process by its default action;
// 4. below Debug, the layer logs to LogInfoPath from debug upward, or, when
//    the file cannot be opened, prints the error on standard error and
//    keeps logging to standard output.
sqlx::Engine& CreateDBInstance(const DbSettings& settings, logging::EntryTemplate& log);

// The settings from the configuration.
DbSettings DbSettingsFrom(const configs::Config& config);

}  // namespace gateway::store
