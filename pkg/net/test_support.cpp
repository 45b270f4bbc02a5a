/*
 * Gives tests real pipes, loopback sockets and child processes to work with. OutputCapture runs a
 * thread that moves bytes from a pipe into a string under a mutex, and the text waits poll that
 * string. Process builds on it by handing over the read end of its child's standard output. The
 * socket reads and RunInChild poll descriptors themselves, against a deadline fixed once on entry,
 * so data that trickles in does not extend the wait. A pipe or listener that cannot be set up
 * aborts the test program.
 */
#include "pkg/net/test_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/net/tcp.h"

namespace netx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as a wait without end. Part milliseconds
// are cut, so 0.9 ms left gives 0.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The time left is worked out again on each turn, so a signal that interrupts poll does not
// restart the wait. A hang-up or socket error also gives true, and the caller's next read then
// reports it.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// A LineOut over a pipe that owns both ends: while any holder remains, the
// read end stays open, so late writers never meet SIGPIPE.
struct OutputCapture::Pipe {
  Pipe(int r, int w) : read_end(r), write_end(w), out(w) {}
  Fd read_end, write_end;
  LineOut out;
};

namespace {}  // namespace

// pred is tried before the clock is read, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The search resumes behind the whole match, so "aaaa" holds "aa" twice, not three times.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

OutputCapture::OutputCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pipe_ = std::make_shared<Pipe>(fds[0], fds[1]);
  collector_ = std::thread([this] { Collect(pipe_->read_end.get()); });
}

OutputCapture::OutputCapture(Fd fd) {
  int r = fd.Release();
  // There is no write end to keep here: the stream ends when the writers on the other side have
  // closed theirs.
  pipe_ = std::make_shared<Pipe>(r, -1);
  collector_ = std::thread([this] { Collect(pipe_->read_end.get()); });
}

OutputCapture::~OutputCapture() {
  stop_ = true;
  collector_.join();
  // Threads that outlive the capture may still print: from now on their
  // writes fill the pipe and then fail, but never block.
  if (pipe_->write_end) ::fcntl(pipe_->write_end.get(), F_SETFL, O_NONBLOCK);
}

std::shared_ptr<LineOut> OutputCapture::out() const {
  // This pointer shares ownership of the whole Pipe while pointing at its LineOut, so a holder
  // keeps both descriptors open.
  return std::shared_ptr<LineOut>(pipe_, &pipe_->out);
}

void OutputCapture::Collect(int fd) {
  char buf[4096];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout lets the loop look at stop_ even when nothing is written; the destructor's
    // join therefore waits about 20 ms at most.
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    // Held for the append alone, so Text() never waits for a poll or a read.
    std::lock_guard lock(mu_);
    text_.append(buf, static_cast<size_t>(n));
  }
}

std::string OutputCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

bool OutputCapture::WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                            int times) const {
  // Counts over all the text collected so far, so output from before the call counts too.
  return WaitUntil([&] { return Count(Text(), needle) >= times; }, timeout);
}

LoopbackListener::LoopbackListener() {
  auto fd = ListenTcp("127.0.0.1", 0);
  if (!fd) std::abort();
  fd_ = std::move(*fd);
  // The listener asked for port 0, so the number the system chose has to be read back.
  port_ = LocalPort(fd_.get());
}

errors::Result<Fd> LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  // A listening socket turns readable when a connection is waiting, so the timeout is spent here,
  // before Accept is called.
  if (!WaitReadable(fd_.get(), Clock::now() + timeout)) return errors::Fail("accept timed out");
  return netx::Accept(fd_.get());
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  port_ = LocalPort(fd_.get());
}

errors::Result<std::vector<uint8_t>> ReadExactly(int fd, size_t n,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd, deadline)) return errors::Fail("read timed out");
    // Asks for no more than is still missing, so bytes after the n-th stay in the stream for the
    // next read.
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r == 0) return errors::Fail("EOF");
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("read", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

errors::Result<std::string> ReadToEnd(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd, deadline)) return errors::Fail("read timed out");
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) return out;
    if (r < 0) {
      if (errno == EINTR) continue;
      // A peer that closes with unread data resets the connection. That counts as the end too, and
      // the text so far is returned.
      if (errno == ECONNRESET) return out;
      return errors::Fail(errors::Error::FromErrno("read", "", errno));
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  // fork copies the stdio buffers. Text still in them would be printed a second time by the
  // child's own flush, into the captured output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    body();
    // _exit does not flush stdio, so anything body left in the buffers would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now; while it held them, the pipes would never reach end
  // of stream.
  Fd out_fd(out_pipe[0]), err_fd(err_pipe[0]);

  ChildResult result;
  auto deadline = Clock::now() + timeout;
  // Both pipes are drained in one loop, because a child blocked on a full pipe would stall if the
  // parent were reading only the other.
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && RemainingMs(deadline) > 0) {
    if (::poll(fds, 2, RemainingMs(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll passes over negative descriptors, so a finished stream no longer wakes the loop.
        // The Fd still owns the real one and closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Process::Process(const std::vector<std::string>& argv)
    : output_([&] {
        int out[2], in[2];
        // Close-on-exec covers all four ends, so just the copies that dup2 makes survive execv. If
        // the child kept the write end of its own input, CloseStdin would never give it an end of
        // file.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) std::abort();
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::fflush(nullptr);
        // Runs while output_ is being initialised. pid_ and stdin_ can be set here because they
        // are declared before output_; placed after it, their own initialisers would overwrite
        // these values.
        pid_ = ::fork();
        if (pid_ == 0) {
          ::dup2(in[0], STDIN_FILENO);
          ::dup2(out[1], STDOUT_FILENO);
          ::execv(args[0], args.data());
          ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        stdin_.Reset(in[1]);
        return Fd(out[0]);
      }()) {}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

std::string Process::WaitForLine(const std::string& prefix,
                                 std::chrono::milliseconds timeout) const {
  std::string found;
  WaitUntil(
      [&] {
        // The added line break lets the first line match like any other, and a line counts once
        // its own line break has arrived. For output "a\nport 7\n" and prefix "port", at is 2 and
        // end is 9, so the 6 characters from 3 on give "port 7".
        std::string text = "\n" + Output();
        size_t at = text.find("\n" + prefix);
        if (at == std::string::npos) return false;
        size_t end = text.find('\n', at + 1);
        if (end == std::string::npos) return false;
        found = text.substr(at + 1, end - at - 1);
        return true;
      },
      timeout);
  return found;
}

void Process::Write(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    // A pipe may take just part of the text, so the next turn goes on from what was accepted.
    ssize_t n = ::write(stdin_.get(), text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void Process::Signal(int signal) {
  // Once the child is reaped, the system may give its number to another process, so no signal is
  // sent then.
  if (!reaped_) ::kill(pid_, signal);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return -1;
  int status = 0;
  // waitpid has no timeout of its own, hence the polling with WNOHANG. After a timeout reaped_
  // stays false and Wait can be called again; after a success, further calls return -1.
  bool done = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace netx::testing
