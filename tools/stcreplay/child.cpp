#include "tools/stcreplay/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace stcreplay {
namespace {

[[noreturn]] void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void Redirect(const std::string& path, int target, int flags) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) ::_exit(126);
  ::dup2(fd, target);
  ::close(fd);
}

int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
             const std::string& err, bool keep_stdin) {
  int pipe_fds[2] = {-1, -1};
  if (keep_stdin && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (keep_stdin) {
      ::dup2(pipe_fds[0], 0);
    } else {
      Redirect("/dev/null", 0, O_RDONLY);
    }
    Redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    ::signal(SIGPIPE, SIG_DFL);
    Exec(argv);
  }
  if (keep_stdin) {
    ::close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
  }
}

Child::~Child() {
  Stop();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::optional<int> Child::Reap(bool wait) {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  if (::waitpid(pid_, &raw, wait ? 0 : WNOHANG) == pid_) status_ = StatusOf(raw);
  return status_;
}

bool Child::WriteStdin(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(stdin_fd_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool Child::Running() {
  return pid_ > 0 && !Reap(false);
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!Reap(false)) {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (!Reap(false) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  return *status_;
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& in, std::string* out) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    Redirect(in.empty() ? "/dev/null" : in, 0, O_RDONLY);
    ::dup2(pipe_fds[1], 1);
    Exec(argv);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return -1;
  return StatusOf(raw);
}

}  // namespace stcreplay
