#include "gateway/store/db_instance.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace gateway::store {

namespace {

// Start-up has installed no SIGINT handler yet, so the signal's default
// action ends the process. An ignore or a block inherited from the parent
// (a shell's background job) must not keep a daemon without its database
// alive, so the default action is put back first.
[[noreturn]] void EndBySigint() {
  signal(SIGINT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  raise(SIGINT);
  std::_Exit(EXIT_FAILURE);  // not reached
}

void UseLogFile(sqlx::Engine& engine, const std::string& path) {
  auto logger = sqlx::OpenFileLogger(path, sqlx::Level::Debug);
  if (!logger) {
    // Not through the shared logger: this is the layer's own log.
    std::fprintf(stderr, "%s\n", logger.error().message().c_str());
    return;
  }
  engine.SetLogger(std::move(*logger));
}

}  // namespace

std::string ConnectionText(const DbSettings& settings, std::string_view password) {
  return fmt::format("{}:{}@tcp({})/{}?charset=utf8", settings.User, password,
                     ServerList(settings.Host), settings.Name);
}

std::string ServerList(std::string_view hosts) {
  if (hosts.find(',') == std::string_view::npos) return fmt::format("{}:3306", hosts);
  std::string list;
  for (;;) {
    const size_t comma = hosts.find(',');
    std::string_view host = hosts.substr(0, comma);
    // Blanks around a name are the list's layout, not part of the name.
    while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
    while (!host.empty() && host.back() == ' ') host.remove_suffix(1);
    // An empty entry stays empty, so that the connection text is refused.
    list += host.empty() ? std::string() : fmt::format("{}:3306", host);
    if (comma == std::string_view::npos) return list;
    list += ",";
    hosts.remove_prefix(comma + 1);
  }
}

sqlx::Engine& CreateDBInstance(const DbSettings& settings, logging::EntryTemplate& log) {
  log.Infof("mysql url {}", ConnectionText(settings, kPasswordMask));

  auto engine = sqlx::Engine::Open(ConnectionText(settings, settings.Secret), settings.engine);
  if (!engine) {
    log.Panic(engine.error().message());
    std::_Exit(EXIT_FAILURE);  // Panic has ended the process already
  }
  sqlx::Engine* opened = engine->release();  // lives as long as the process

  if (auto pinged = opened->Ping(); !pinged) {
    log.Error(pinged.error().message());
    EndBySigint();
  }

  if (settings.LogLevel < logging::Level::Debug) UseLogFile(*opened, settings.LogInfoPath);
  return *opened;
}

DbSettings DbSettingsFrom(const configs::Config& config) {
  DbSettings settings;
  settings.User = config.MysqlDBUser;
  settings.Secret = config.MysqlDBSecret;
  settings.Host = config.MysqlDBHost;
  settings.Name = config.MysqlDBName;
  settings.LogInfoPath = config.LogInfoPath;
  settings.LogLevel = config.LogLevel;
  return settings;
}

}  // namespace gateway::store
