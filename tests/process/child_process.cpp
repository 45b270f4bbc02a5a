/*
 * Starts a program with fork and execv, its standard streams joined to pipes or to a descriptor
 * the caller gives, and lets a test wait for its output or its end. One reader thread per
 * collected pipe appends to that stream's text under a shared mutex and wakes the waiters through
 * a shared condition variable. The exit status is reaped once and kept, and later waits and the
 * destructor rely on that kept value.
 */
#include "tests/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testproc {

ChildProcess::ChildProcess(const Options& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the test starts, where a stray write end
  // would hold back end of file. dup2 clears the flag on its copies, so the child's 0, 1 and 2
  // survive execv.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(options.stdout_to_stderr_fd && options.stderr_fd >= 0 ? options.stderr_fd : out[1], 1);
    ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err[1], 2);
    // Only the three standard streams, as a service manager starts a daemon:
    // whatever the test runner left open (ctest's log) is not the child's.
    ::close_range(3, ~0U, 0);
    // Exit code 126 means the folder change failed, 127 below that execv did. A relative argv[0]
    // is resolved after this change.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
    // Signals ignored or blocked by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  if (options.stdout_unread) {
    ::close(out[0]);
    // No reader will ever set this, and without it Wait would sit out its 2 s drain.
    out_.closed = true;
  } else {
    out_reader_ = std::thread([this, fd = out[0]] { Collect(fd, out_); });
  }
  if (options.stderr_fd >= 0) {
    ::close(err[0]);
    err_.closed = true;
  } else {
    err_reader_ = std::thread([this, fd = err[0]] { Collect(fd, err_); });
  }
}

ChildProcess::~ChildProcess() {
  // A kept status means the pid was already reaped and may belong to another process, so it must
  // not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Grandchildren may hold the pipes open; the readers end when they do.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Collect(int fd, Stream& stream) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after the blocking read, so a silent child never keeps others from the text.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      break;
    }
    stream.text.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void ChildProcess::Signal(int signo) const {
  if (pid_ > 0) ::kill(pid_, signo);
}

void ChildProcess::WriteStdin(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    rusage usage{};
    pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      status_ = st;
      peak_rss_kib_ = static_cast<size_t>(usage.ru_maxrss);
      // The last output may still be in the pipes: let the readers reach
      // the end (bounded, since a grandchild could hold a pipe open).
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, 2s, [&] { return out_.closed && err_.closed; });
      return status_;
    }
    // Checked after wait4, so a zero time-out still polls once, which Running depends on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool ChildProcess::Running() {
  return !Wait(0ms).has_value();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.text;
}

bool ChildProcess::WaitFor(const Stream& stream, std::string_view needle,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // A closed stream gets no more text, so it ends the wait early; the second search tells a match
  // from a mere close.
  return changed_.wait_for(lock, timeout, [&] {
    return stream.text.find(needle) != std::string::npos || stream.closed;
  }) && stream.text.find(needle) != std::string::npos;
}

bool ChildProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitFor(out_, needle, timeout);
}

bool ChildProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitFor(err_, needle, timeout);
}

// On Linux a raw status of 256 gives "exit 1", and 9 gives "signal 9".
std::string DescribeStatus(int st) {
  if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "status " + std::to_string(st);
}

std::string BuildDir() {
  const char* b = std::getenv("BUILD_DIR");
  return b ? b : std::filesystem::current_path().string();
}

}  // namespace testproc
