// A real child process for process-level tests: its standard output and
// error are collected by reader threads, its standard input is a pipe, and
// it is killed (by its PID) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/env/temp_dir.h"

namespace testproc {

using namespace std::chrono_literals;

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string cwd;                // empty: the test's own
  std::vector<std::string> env;   // extra NAME=value entries
  // Standard output is a pipe whose reading end is closed from the start:
  // every write to it fails (EPIPE, or SIGPIPE where that is not ignored).
  bool stdout_unread = false;
  // Standard error is this descriptor (e.g. a journal stream) instead of a
  // collected pipe; Stderr() stays empty. -1: a pipe.
  int stderr_fd = -1;
  // Standard output is that descriptor too, as a service manager connects
  // both streams to one journal stream.
  bool stdout_to_stderr_fd = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(const Options& options);  // aborts the test run if fork fails
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const;
  void WriteStdin(std::string_view bytes) const;
  void CloseStdin();

  // The raw wait status once the process has ended, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  // Once it has ended: the most memory it ever held resident (its VmHWM as
  // it ended, which its wait reports), in KiB.
  std::optional<size_t> PeakRssKiB() const { return peak_rss_kib_; }
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the collected text holds `needle`.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;

 private:
  struct Stream {
    std::string text;
    bool closed = false;
  };
  void Collect(int fd, Stream& stream);
  bool WaitFor(const Stream& stream, std::string_view needle,
               std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::optional<size_t> peak_rss_kib_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Exit status text for messages: "exit 0", "signal 2".
std::string DescribeStatus(int wait_status);

using TempDir = testenv::TempDir;

// The folder of built programs ($BUILD_DIR from ctest, else the cwd).
std::string BuildDir();

}  // namespace testproc
