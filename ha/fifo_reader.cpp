#include "ha/fifo_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ha {
namespace {

// A line longer than this is no keepalived line: it is dropped.
constexpr size_t kMaxLine = 4096;

}  // namespace

FifoReader::FifoReader(ReaderSettings settings, TargetControl& target, Print print)
    : settings_(std::move(settings)), target_(target), print_(std::move(print)) {}

errors::Status FifoReader::Open() {
  if (::mkfifo(settings_.fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    return errors::Fail(errors::Error::FromErrno("mkfifo", settings_.fifo, errno));
  }
  struct stat st {};
  if (::stat(settings_.fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return errors::Fail(errors::Code::kInvalid, settings_.fifo + " is not a FIFO");
  }
  // Read and write: holding a writer end of its own, the reader never sees
  // end of file when keepalived closes or restarts.
  fifo_.Reset(::open(settings_.fifo.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fifo_.valid()) return errors::Fail(errors::Error::FromErrno("open", settings_.fifo, errno));
  return {};
}

errors::Status FifoReader::Run(int stop_fd) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fifo_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("poll", settings_.fifo, errno));
    }
    if (fds[0].revents) return {};
    // Everything waiting is read before anything is applied.
    for (;;) {
      ssize_t n = ::read(fifo_.get(), buffer, sizeof buffer);
      if (n > 0) {
        held_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return errors::Fail(errors::Error::FromErrno("read", settings_.fifo, errno));
      }
      break;
    }
    if (auto role = TakeLines()) Apply(*role);
  }
}

std::optional<Role> FifoReader::TakeLines() {
  std::optional<Role> last;
  size_t start = 0;
  for (size_t lf; (lf = held_.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string_view line(held_.data() + start, lf - start);
    if (auto role = RoleOfLine(line, settings_.instance)) last = role;
  }
  held_.erase(0, start);
  if (held_.size() > kMaxLine) held_.clear();
  return last;
}

void FifoReader::Apply(Role role) {
  if (applied_ == role) return;
  const char* verb = role == Role::kActive ? "start" : "stop";
  // The role file first: a daemon that starts now reads its new role.
  if (!settings_.role_file.empty()) {
    if (auto written = WriteRoleFile(settings_.role_file, {role, std::chrono::system_clock::now()});
        !written) {
      print_("role file not written: " + written.error().message());
    }
  }
  if (auto done = target_.Apply(role); !done) {
    // Not counted as applied: the same state named again is tried again.
    applied_.reset();
    print_(std::string("systemctl ") + verb + " " + kActiveTarget +
           " failed: " + done.error().message());
    return;
  }
  applied_ = role;
  print_(std::string(RoleName(role)) + ": systemctl " + verb + " " + kActiveTarget);
}

}  // namespace ha
