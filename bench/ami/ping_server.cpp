/*
 * Plays the manager side of the benchmark's Ping runs from forked processes, so its work stays out
 * of the measured process's CPU clock. The constructor opens a loopback listener and forks a
 * server, which forks again for each accepted connection. A session sends the greeting, then cuts
 * its input at blank lines and gathers the answers to one read into one write. Plain and TLS
 * sessions share that loop and differ only in the read and write functions given to it.
 */
#include "bench/ami/ping_server.h"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tls/stream.h"

namespace amibench {
namespace {

// The bare socket in e2e_bench.cpp reads exactly 29 bytes for this line, so a change of length
// must be made there too.
constexpr std::string_view kGreeting = "Asterisk Call Manager/9.0.0\r\n";

// The value of the ActionID header of one message, or empty.
std::string_view ActionID(std::string_view message) {
  size_t at = message.find("ActionID:");
  if (at == message.npos) return {};
  at += 9;
  while (at < message.size() && message[at] == ' ') ++at;
  size_t end = message.find('\r', at);
  return message.substr(at, end == message.npos ? message.npos : end - at);
}

void Answer(std::string_view message, std::string& out) {
  std::string_view id = ActionID(message);
  // A Login gets two messages, the response and FullyBooted, and BareSession waits for both
  // terminators. Any other action gets a single Pong.
  if (message.starts_with("Action: Login") || message.starts_with("Action:Login")) {
    out.append("Response: Success\r\nActionID: ").append(id);
    out.append("\r\nMessage: Authentication accepted\r\n\r\n");
    out.append("Event: FullyBooted\r\nPrivilege: system,all\r\nStatus: Fully Booted\r\n\r\n");
    return;
  }
  out.append("Response: Success\r\nActionID: ").append(id);
  out.append("\r\nPing: Pong\r\nTimestamp: 1766232000.123456\r\n\r\n");
}

bool SendAll(int fd, std::string_view bytes) {
  // send may take only part of the bytes, so the rest is offered again until none is left.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One session: reads, answers every whole message of the read in one write.
template <typename Read, typename Write>
void Serve(Read read, Write write) {
  if (!write(kGreeting)) return;
  std::vector<char> buf(1 << 20);
  size_t held = 0;
  std::string out;
  for (;;) {
    ssize_t n = read(buf.data() + held, buf.size() - held);
    if (n <= 0) return;
    held += static_cast<size_t>(n);
    std::string_view rest(buf.data(), held);
    out.clear();
    for (size_t end; (end = rest.find("\r\n\r\n")) != rest.npos;) {
      // The slice keeps the last header's line end, where ActionID looks for its '\r'. For
      // "Action:Ping\r\nActionID:7\r\n\r\n", end is 23: 25 bytes are passed on and 27 dropped.
      Answer(rest.substr(0, end + 2), out);
      rest.remove_prefix(end + 4);
    }
    // An unfinished message moves to the front, where the next read appends to it. The two ranges
    // may overlap, hence memmove.
    std::memmove(buf.data(), rest.data(), rest.size());
    held = rest.size();
    if (!out.empty() && !write(out)) return;
  }
}

void Serve(int fd, SSL_CTX* tls) {
  if (tls == nullptr) {
    Serve([fd](char* p, size_t n) { return ::recv(fd, p, n, 0); },
          [fd](std::string_view bytes) { return SendAll(fd, bytes); });
    return;
  }
  auto stream = tls::TlsStream::ForServer(netx::Fd(fd), tls);
  if (!stream || !(*stream)->AcceptHandshake(netx::Deadline::max())) return;
  netx::Stream& s = **stream;
  Serve(
      [&s](char* p, size_t n) -> ssize_t {
        auto got = s.Read(std::span(p, n));
        return got ? static_cast<ssize_t>(*got) : -1;
      },
      [&s](std::string_view bytes) { return s.Write(bytes, netx::Deadline::max()).has_value(); });
}

// A process for each session, as many as the benchmark keeps open at once.
[[noreturn]] void Run(int listener, SSL_CTX* tls) {
  ::signal(SIGCHLD, SIG_IGN);  // sessions reap themselves
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) std::_Exit(1);
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(listener);
      Serve(fd, tls);
      std::_Exit(0);
    }
    ::close(fd);
  }
}

}  // namespace

PingServer::PingServer(int cpu, SSL_CTX* tls) {
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // The socket already listens here, so a client may connect as soon as the constructor returns,
  // even before the child reaches accept.
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::setpgid(0, 0);                     // the server and its sessions end together
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with a benchmark that crashed
    // Sessions forked later inherit this core; a negative cpu leaves the caller's affinity in
    // place.
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    Run(listener, tls);
  }
  ::close(listener);
}

PingServer::~PingServer() {
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);  // in case it had not made its group yet
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace amibench
