// A site for the operators' tests: MariaDB, the PBX simulator and the STC
// simulators started by the test in its own network namespace, and the
// daemons started with an environment and configuration of the test's
// choosing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/site.h"
#include "tests/support/mariadb_server.h"

namespace opsite {

using namespace std::chrono_literals;

// One daemon without arguments in a fresh working directory.
class Daemon {
 public:
  Daemon(std::string program, std::string config, std::vector<std::string> env = {});
  ~Daemon();
  testproc::ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  std::string Stderr() const { return process_->Stderr(); }
  bool WaitStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const {
    return process_->WaitForStderr(needle, timeout);
  }
  // SIGTERM and the wait; true for "Exiting" and status 0.
  bool Stop();

 private:
  testproc::TempDir dir_;
  std::unique_ptr<testproc::ChildProcess> process_;
};

// Resident memory of a process in KiB, from /proc/PID/status.
size_t RssKib(pid_t pid);

// A plain HTTP/1.0 GET on loopback; the whole reply, "" when none.
std::string HttpGet(uint16_t port, const std::string& path);
// The body of a reply.
std::string Body(const std::string& reply);

}  // namespace opsite
