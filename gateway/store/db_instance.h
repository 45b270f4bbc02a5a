// The process-wide database handle of gateway and its opening at start-up.
#pragma once

#include <string>
#include <string_view>

#include "pkg/log/logger.h"
#include "pkg/sql/engine.h"

namespace mysql {

// Set once by CreateDBInstance before any task starts, only read
// afterwards, never closed. Safe for concurrent statements.
extern sqlx::Engine* dbEngine;

// What CreateDBInstance needs from the configuration.
struct DbSettings {
  std::string User;         // MysqlDBUser
  std::string Secret;       // MysqlDBSecret
  std::string Host;         // MysqlDBHost
  std::string Name;         // MysqlDBName
  std::string LogInfoPath;  // the layer's own log, appended
  lfshook::Level LogLevel = lfshook::Level::Info;
  sqlx::EngineSettings engine;  // pool size and timeouts
};

// Stands for the password in the "mysql url" line.
inline constexpr std::string_view kPasswordMask = "****";

// "user:password@tcp(host:3306)/name?charset=utf8" with the given password.
std::string ConnectionText(const DbSettings& settings, std::string_view password);

// Opens the database and sets dbEngine:
// 1. logs "mysql url <text with the password masked>" at Info;
// 2. makes the layer; a connection text it rejects is logged at Panic,
//    which ends the process with a failure status;
// 3. pings once (the layer reports it on standard output); a failure is
//    logged at Error and then SIGINT ends the process by its default action;
// 4. below Debug, the layer logs to LogInfoPath from debug upward, or, when
//    the file cannot be opened, prints the error on standard error and
//    keeps logging to standard output.
void CreateDBInstance(const DbSettings& settings);

// The same with the settings from configs::AppConfig().
void CreateDBInstance();

}  // namespace mysql
