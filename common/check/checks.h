// The checks both daemons' --check share. Each adds its lines to the
// report; none prints a secret, and every network wait has a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// What a configuration key must hold, besides the daemon's own rule.
enum class KeyKind {
  kHost,      // a host name or address, no blanks
  kPort,      // 1 to 65535
  kText,      // not empty, one line
  kSecret,    // not empty, one line; shown masked
  kPath,      // a file path; empty is allowed (the temporary folder is used)
  kOptional,  // one line, may be absent or empty; the rule says the rest
  kIgnored,   // read and not used; never shown (it may be a key of some kind)
};

// One row per key the daemon reads. A key added to the daemon gets a row in
// its list: its name, where its value is, what kind of value, and the
// daemon's own rule where it has one, so that --check refuses exactly what
// the daemon refuses.
struct Key {
  const char* name;
  // The value, nothing when the file does not name the key (a text field
  // the file leaves out is empty).
  std::function<std::optional<std::string>(const configs::Config&)> value;
  KeyKind kind;
  // The daemon's rule: its error is the FAIL line's cause, word for word.
  errors::Status (*rule)(const configs::Config&) = nullptr;
  // How an absent (or, for a text field, empty) value is shown, with what
  // it means: "(absent: plain)".
  const char* absent = nullptr;
};

// A key's rule from a daemon's own reading of the configuration, which
// gives a value or an error: RuleOf<configs::StcReconnectPeriod>.
template <auto kRead>
errors::Status RuleOf(const configs::Config& config) {
  auto read = kRead(config);
  if (!read) return errors::Fail(read.error());
  return {};
}

// Reads one of Config's text fields.
std::function<std::optional<std::string>(const configs::Config&)> Field(
    std::string configs::Config::*field);

// The keys both daemons read: those of the PBX, then the others.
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
