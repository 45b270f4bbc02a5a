/*
 * Speaks just enough AMI over one non-blocking socket to try out a PBX. Dial connects, Greeting
 * takes the first line, and Send writes an action and reads blocks until its answer arrives. All
 * input goes through `buffer_`, so data that comes in pieces or runs together is still cut at the
 * right places. Greeting belongs before the first Send, as it simply takes the next line.
 */
#include "common/check/ami_probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace check {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take that as waiting without end: a deadline 30 ms in the
// past gives 0, which only looks and returns.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A non-blocking connect finished within the deadline.
errors::Status ConnectWithin(int fd, const addrinfo& ai, Clock::time_point deadline) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return errors::Fail(std::strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, MsLeft(deadline));
  if (n == 0) return errors::Fail("no answer in time");
  // The socket also becomes writable when the attempt has failed, so only SO_ERROR tells how it
  // ended.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return errors::Fail(std::strerror(err));
  return {};
}

}  // namespace

// Names match in any case and the first match wins. A missing header and an empty one both give
// "".
std::string Block::Get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

std::vector<std::string> Block::Lines() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) out.push_back(n + ": " + v);
  return out;
}

errors::Result<AmiProbe> AmiProbe::Dial(const std::string& host, const std::string& port,
                                        std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return errors::Fail(fmt::format("address {}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  // Set after the name lookup, whose time is not counted, and shared by all addresses: of 5
  // seconds, a first address that takes 4 leaves 1 for the next.
  auto deadline = Clock::now() + timeout;
  // Ends up as the reason of the last address tried; it stays as it is when no socket could be
  // made.
  std::string why = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    netx::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    auto st = ConnectWithin(fd.get(), *ai, deadline);
    if (st) {
      ::freeaddrinfo(list);
      return AmiProbe(std::move(fd));
    }
    why = st.error().message();
  }
  ::freeaddrinfo(list);
  return errors::Fail(fmt::format("connect {}:{}: {}", host, port, why));
}

// True means look at the buffer again, not that bytes have arrived. After false, `closed_` tells a
// finished connection from a wait that brought nothing.
bool AmiProbe::Fill(Clock::time_point deadline) {
  if (closed_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, MsLeft(deadline)) != 1) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    // Nothing to read just now, but the connection still stands.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Without a line feed the buffer stays untouched, so a later Fill can complete the line. From
// "Event: X\r\nFoo" it returns "Event: X" and leaves "Foo".
std::optional<std::string> AmiProbe::TakeLine() {
  size_t nl = buffer_.find('\n');
  if (nl == buffer_.npos) return std::nullopt;
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

errors::Result<std::string> AmiProbe::Greeting(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto line = TakeLine()) return *line;
    if (!Fill(deadline)) {
      return errors::Fail(closed_ ? "closed before the greeting" : "no greeting in time");
    }
  }
}

std::optional<Block> AmiProbe::NextBlock(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // A block ends at an empty line, with or without carriage returns. The earlier of the two ends
    // counts, or two blocks could be taken for one.
    size_t end = buffer_.find("\n\r\n");
    size_t lf_end = buffer_.find("\n\n");
    if (lf_end != buffer_.npos && (end == buffer_.npos || lf_end < end)) end = lf_end;
    if (end == buffer_.npos) {
      if (!Fill(deadline)) return std::nullopt;
      continue;
    }
    Block block;
    for (auto line = TakeLine(); line && !line->empty(); line = TakeLine()) {
      // Split at the first colon only: "Channel: SIP/1:2" gives the value "SIP/1:2". Lines without
      // a colon are passed over.
      size_t colon = line->find(':');
      if (colon == line->npos) continue;
      std::string value = line->substr(colon + 1);
      // For a value that is empty or all spaces the search gives npos, and erase then clears it
      // completely.
      value.erase(0, value.find_first_not_of(' '));
      block.headers.emplace_back(line->substr(0, colon), value);
    }
    // A stray empty line gives a block without headers; the loop then goes on to the next one.
    if (!block.headers.empty()) return block;
  }
}

errors::Result<Block> AmiProbe::Send(
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& id,
    std::chrono::milliseconds timeout) {
  std::string bytes;
  for (const auto& [name, value] : headers) {
    // A line break would end the header early and turn the rest of the value into a line of its
    // own. Nothing has been sent yet at this point.
    if (value.find_first_of("\r\n") != value.npos) {
      return errors::Fail(fmt::format("the {} value holds a line break", name));
    }
    bytes += name + ": " + value + "\r\n";
  }
  bytes += "ActionID: " + id + "\r\n\r\n";
  size_t done = 0;
  while (done < bytes.size()) {
    // The socket may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
    // turns a closed connection into an error here, where SIGPIPE would end the process.
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return errors::Fail("could not send in time");
      }
      continue;
    }
    if (n <= 0) return errors::Fail(fmt::format("send: {}", std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  // Starts once the action is out, so time spent on sending is not taken from the wait for the
  // answer.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only the time left is passed on, so a steady stream of events cannot stretch the wait.
    auto block = NextBlock(std::chrono::milliseconds(MsLeft(deadline)));
    if (!block) {
      return errors::Fail(closed_ ? "the PBX closed the connection" : "no answer in time");
    }
    // An answer has a Response and this action's id. A block with an Event but no Response is kept
    // in `events_`, even if it carries the same id; a response to another action is dropped.
    if (!block->Get("Response").empty() && block->Get("ActionID") == id) return *block;
    if (!block->Get("Event").empty()) events_.push_back(std::move(*block));
  }
}

}  // namespace check
