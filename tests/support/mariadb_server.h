// A throw-away MariaDB server for tests: its own folder (datadir copied from
// the template that scripts/mariadb-test-server.sh makes, socket, logs),
// listening on 127.0.0.1:3306 (the daemon's fixed port), so a test that uses
// it runs inside a private network namespace of its own (see db_test.cmake).
// The database holds table t_extension with its seeded rows and the
// daemon's login kUser / kPassword.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace testsupport {

// True inside scripts/in-netns.sh.
bool InPrivateNetns();

// The project's source folder: $SOURCE_DIR, else the one the harness was
// built from.
std::string SourceDir();

class MariaDbServer {
 public:
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr int kPort = 3306;
  static constexpr const char* kUser = "gateway";
  static constexpr const char* kPassword = "gw-Secret-7";
  static constexpr const char* kDatabase = "pbx";

  using Row = std::vector<std::string>;  // NULL reads as "NULL"

  // The daemon's connection text for this server, as CreateDBInstance
  // builds it from the configuration.
  static std::string DaemonDsn(std::string_view password = kPassword);

  // Makes the folder; starts nothing. A server on another loopback address
  // (such as "127.0.0.2") stands for a second database node.
  explicit MariaDbServer(std::string bind_address = kHost);
  ~MariaDbServer();  // stops the server and removes the folder

  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // Starts the server and waits until it answers. The first start copies
  // the template; later ones keep the data. Only inside a private netns.
  errors::Status Start();
  // SIGTERM to the server, then waits for it to exit.
  errors::Status Stop();
  errors::Status Restart();
  // SIGKILL, for a server that vanishes without a clean shutdown.
  errors::Status Kill();

  // Runs statements (several, separated by ';') as root in kDatabase over
  // the socket and returns the rows of the last result set.
  errors::Result<std::vector<Row>> Sql(std::string_view statements) const;
  // The first column of the first row, or an error when there is none.
  errors::Result<std::string> Scalar(std::string_view query) const;

  // Puts t_extension back as seeded.
  errors::Status Reseed() const;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string socket() const { return dir_ + "/mysqld.sock"; }

 private:
  errors::Status CopyTemplate();
  errors::Status WaitReady();
  errors::Status WaitExit(int timeout_ms);

  std::string bind_address_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
