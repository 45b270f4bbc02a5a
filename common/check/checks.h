// The checks both daemons' --check share. Each adds its lines to the
// report; none prints a secret, and every network wait has a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/check/report.h"
#include "common/config/config.h"
#include "pkg/errors/error.h"

namespace check {

struct Timing {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds answer{10000};
  // How long to wait after the login for the first event.
  std::chrono::milliseconds first_event{3000};
  // The whole conversation with the PBX, whatever the PBX sends or holds
  // back: with the database's and the fixed peer's waits, a check ends
  // within half a minute.
  std::chrono::milliseconds pbx_total{20000};
  // A PBX certificate with fewer days left than this FAILs the TLS line.
  int tls_min_days_left = 14;
};

// What a configuration key must hold.
enum class KeyKind {
  kHost,    // a host name or address, no blanks
  kPort,    // 1 to 65535
  kText,    // not empty, one line
  kSecret,  // not empty, one line; shown masked
  kPath,    // a file path; empty is allowed (the temporary folder is used)
  kListen,  // metricsListen: empty (no metrics) or host:port
  kAuth,    // asteriskAMIAuth: empty or plain, or md5
};

struct Key {
  const char* name;
  std::string configs::Config::*field;
  KeyKind kind;
};

// The keys both daemons use: those of the PBX, then the others.
std::vector<Key> AmiKeys();
std::vector<Key> LogAndMetricsKeys();

// Reads the file the daemon would read. Nothing comes back when it cannot
// be read or decoded, or when a bad loglevel stops the reading of the keys
// after it, as it does in the daemon.
std::optional<configs::Config> CheckConfigFile(Report& report, const std::string& path);

// One line per key: its value (a secret masked) or what is wrong. Returns
// the names of the keys that failed.
std::vector<std::string> CheckKeys(Report& report, const configs::Config& config,
                                   const std::vector<Key>& keys);

// Why a check that needs `keys` is left out, "" when none of them is among
// `failed`: "asteriskAMIPort failed above".
std::string FailedAmong(const std::vector<std::string>& failed, const std::vector<Key>& keys);

// The PBX as the daemon's AMI user sees it: reachable, greeting, login
// accepted, each of `actions` allowed (ListCommands shows it), events on;
// then Logoff. Ends within timing.pbx_total. With asteriskAMITLS, over the
// daemon's own TLS path, with a line for the handshake: the protocol, the
// certificate's subject and its days left.
void CheckPbx(Report& report, const configs::Config& config,
              const std::vector<std::string_view>& actions, const Timing& timing);

// The system has a route to host:port; nothing is sent. True when it has.
bool CheckRoute(Report& report, std::string_view what, const std::string& host, uint16_t port);

// A TCP connection to host:port opened and closed at once: the peer sees it.
void CheckConnect(Report& report, std::string_view what, const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout);

// The route, then the connection, or a skip line for it.
void CheckPeer(Report& report, std::string_view what, const std::string& host, uint16_t port,
               std::chrono::milliseconds timeout);

// The folders of logInfoPath and logErrorPath take a new file.
void CheckLogFolders(Report& report, const configs::Config& config);

// The cause of a failed dial in plain words: "nothing accepts connections
// there (connection refused)", "no answer within 5 s", ...
std::string DialProblem(const errors::Error& error, std::chrono::milliseconds timeout);

}  // namespace check
