// A whole site for end-to-end tests, inside the private network namespace
// the test runs in: the real daemons in working directories of their own,
// the STC simulator program as their STC peers, the PBX simulator and a
// real MariaDB. Every part is started by the test and stopped with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process/child_process.h"
#include "tools/pbxsim/server.h"

namespace e2e {

using namespace std::chrono_literals;

// The built programs.
std::string GatewayPath();
std::string BridgewatchPath();
std::string StcsimPath();

// True inside scripts/in-netns.sh.
bool InPrivateNetns();

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// How often `needle` occurs in `text`.
size_t Occurrences(std::string_view text, std::string_view needle);

// TCP states of /proc/net/tcp.
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpSynSent = 2;
inline constexpr int kTcpTimeWait = 6;
// True when this network namespace holds a TCP socket whose far end is
// ip:port in `state`.
bool TcpSocketTo(const std::string& ip, uint16_t port, int state);

// The process's descriptors that are established TCP connections to
// `remote_port`, such as its database connections.
size_t TcpConnectionsOf(pid_t pid, uint16_t remote_port);

// Threads (/proc/PID/task) and open descriptors (/proc/PID/fd) of a process.
struct Resources {
  size_t threads = 0;
  size_t fds = 0;
  bool operator==(const Resources&) const = default;
};
std::string ToString(const Resources& r);
std::optional<Resources> ResourcesOf(pid_t pid);
// The counts once they have stayed the same for `quiet`.
Resources Settled(pid_t pid, std::chrono::milliseconds quiet = 400ms,
                  std::chrono::milliseconds timeout = 15s);
// Waits until the counts equal `want` and stay so for `quiet`; the last
// reading otherwise.
Resources SettleTo(pid_t pid, const Resources& want, std::chrono::milliseconds quiet = 400ms,
                   std::chrono::milliseconds timeout = 15s);

// Resident memory of a process (VmRSS of /proc/PID/status), in KiB; 0 when
// it cannot be read.
size_t RssKiB(pid_t pid);

// The daemons' AMI login on the PBX simulator.
inline constexpr const char* kAmiUser = "admin";
inline constexpr const char* kAmiSecret = "site-Secret-3";
inline constexpr uint16_t kAmiPort = 5038;

// configs/config.yaml for the daemons of the site.
std::string SiteConfig();

// One daemon started without arguments in a fresh working directory that
// holds configs/config.yaml. Its standard input stays an open pipe.
class Daemon {
 public:
  Daemon(std::string program, std::string config = SiteConfig());
  ~Daemon();

  // With `stdout_unread` its standard output is a pipe nobody reads: every
  // write there fails.
  void Start(bool stdout_unread = false);
  bool started() const { return process_ != nullptr; }
  testproc::ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  const testproc::TempDir& dir() const { return dir_; }

  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  // Waits until `needle` occurs at least `times` times.
  bool WaitStdout(std::string_view needle, size_t times = 1,
                  std::chrono::milliseconds timeout = 10s) const;
  bool WaitStderr(std::string_view needle, size_t times = 1,
                  std::chrono::milliseconds timeout = 10s) const;
  size_t CountStderr(std::string_view needle) const { return Occurrences(Stderr(), needle); }
  size_t CountStdout(std::string_view needle) const { return Occurrences(Stdout(), needle); }

  // SIGTERM (unless it has ended already) and the wait; the raw wait
  // status, or nothing on time-out. Once it has ended, its output is
  // collected to the end before this returns.
  std::optional<int> Terminate(std::chrono::milliseconds timeout = 10s);

 private:
  std::string program_;
  testproc::TempDir dir_;
  std::unique_ptr<testproc::ChildProcess> process_;
};

// The STC simulator program: the STC for gateway (192.168.17.14:6090) or,
// with --console, bridgewatch's console peer (127.0.0.1:10601).
class StcSim {
 public:
  enum class Role { kStc, kConsole };
  explicit StcSim(Role role, std::vector<std::string> extra_args = {});
  ~StcSim();

  // Waits until it listens.
  bool Ready(std::chrono::milliseconds timeout = 10s) const;
  // One line on its standard input: a command (STC mode) or a console line
  // (console mode, where a command starts with '!').
  void Type(std::string_view line);
  std::string Output() const { return process_->Stdout(); }
  bool WaitOutput(std::string_view needle, size_t times = 1,
                  std::chrono::milliseconds timeout = 10s) const;
  size_t Count(std::string_view needle) const { return Occurrences(Output(), needle); }
  // "quit", then the wait: the peer's side of the link is closed.
  bool Quit(std::chrono::milliseconds timeout = 10s);
  pid_t pid() const { return process_->pid(); }

 private:
  Role role_;
  std::unique_ptr<testproc::ChildProcess> process_;
};

// Event text for the PBX simulator: "Name: Value" lines.
std::string EventText(const std::vector<std::pair<std::string, std::string>>& headers);

// The PBX simulator on 127.0.0.1:5038 with the site's login.
std::unique_ptr<pbxsim::Server> StartPbx();

}  // namespace e2e
