// The checks both daemons' --check share. Each adds its lines to the
// report; none prints a secret, and every network wait has a limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/check/report.h"
#include "common/config/config.h"

namespace check {

struct Timing {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds answer{10000};
  // How long to wait after the login for the first event.
  std::chrono::milliseconds first_event{3000};
};

// What a configuration key must hold.
enum class KeyKind {
  kHost,    // a host name or address, no blanks
  kPort,    // 1 to 65535
  kText,    // not empty, one line
  kSecret,  // not empty, one line; shown masked
  kPath,    // a file path; empty is allowed (the temporary folder is used)
  kListen,  // metricsListen: empty (no metrics) or host:port
};

struct Key {
  const char* name;
  std::string configs::Config::*field;
  KeyKind kind;
};

// The keys both daemons use.
std::vector<Key> AmiAndLogKeys();

// Reads the file the daemon would read; one line for the file, nothing
// more when it cannot be read or decoded.
std::optional<configs::Config> CheckConfigFile(Report& report, const std::string& path);

// One line per key: its value (a secret masked) or what is wrong.
void CheckKeys(Report& report, const configs::Config& config, const std::vector<Key>& keys);

// The PBX as the daemon's AMI user sees it: reachable, greeting, login
// accepted, each of `actions` allowed (ListCommands shows it), events on;
// then Logoff.
void CheckPbx(Report& report, const configs::Config& config,
              const std::vector<std::string_view>& actions, const Timing& timing);

// The system has a route to host:port; nothing is sent.
void CheckRoute(Report& report, std::string_view what, const std::string& host, uint16_t port);

// A TCP connection to host:port opened and closed at once.
void CheckConnect(Report& report, std::string_view what, const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout);

// The folders of logInfoPath and logErrorPath take a new file.
void CheckLogFolders(Report& report, const configs::Config& config);

}  // namespace check
