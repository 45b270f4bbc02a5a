// Real parts for the tests of gateway's command and report paths: the log
// entries with their fields, a loopback STC link with its far end, the
// database layer on a test server, and the PBX simulator with a real AMI
// client logged in to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/amisession/test_support.h"
#include "pkg/ami/client.h"
#include "pkg/errors/error.h"
#include "pkg/log/logger.h"
#include "pkg/net/fd.h"
#include "pkg/net/link.h"
#include "pkg/sql/engine.h"
#include "tools/pbxsim/server.h"

namespace gwtest {

using namespace std::chrono_literals;

using LogEntry = amisession::testing::LogEntry;

// Info through the template (with appname) and through the bare logger.
LogEntry Info(std::string message);
LogEntry BareInfo(std::string message);
LogEntry Error(std::string message);

// Records the shared logger's entries while it lives (one at a time) and
// keeps the logger's own output quiet.
class EntryCapture {
 public:
  std::vector<LogEntry> Entries() const;
  // Entries whose message begins with prefix.
  std::vector<LogEntry> Starting(const std::string& prefix) const;

 private:
  amisession::testing::LogCapture capture_;
};

// A connected loopback pair: `link` is gateway's side of the STC link,
// `peer` the STC's.
class StcPeer {
 public:
  StcPeer();
  std::shared_ptr<netx::Link> link;
  netx::Fd peer;

  // The next 14 bytes the STC gets.
  errors::Result<std::vector<uint8_t>> ReadFrame(std::chrono::milliseconds timeout = 10s);
  // True when nothing at all arrives within `quiet`.
  bool Silent(std::chrono::milliseconds quiet = 100ms);
};

// A database layer on the test server (its own log off).
class UseDatabase {
 public:
  UseDatabase();
  bool ok() const { return engine_ != nullptr; }
  sqlx::Engine& engine() { return *engine_; }

 private:
  std::unique_ptr<sqlx::Engine> engine_;
};

// The PBX simulator on a free loopback port with a real AMI client logged in
// to it.
class Pbx {
 public:
  Pbx();
  ~Pbx();
  // Starts both and waits for the login.
  errors::Status Start();

  pbxsim::Server& server() { return *server_; }
  // Valid once Start has succeeded.
  ami::Client& client() { return *client_; }
  // The actions received after the first `from`.
  std::vector<pbxsim::ActionBlock> ActionsSince(size_t from) const;
  size_t ActionCount() const;

 private:
  std::unique_ptr<pbxsim::Server> server_;
  std::unique_ptr<ami::Client> client_;
};

// An action's headers by name, ActionID left out; a header sent twice
// appears as "<name>#2".
std::map<std::string, std::string> Headers(const pbxsim::ActionBlock& action);

}  // namespace gwtest
