/*
 * Runs a daemon as a child process in its own temporary folder and observes it through stderr,
 * /proc and loopback HTTP. The configuration is written before the program is spawned, and Stop
 * both ends the process and judges how it ended.
 */
#include "tests/operator/operator_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace opsite {

Daemon::Daemon(std::string program, std::string config, std::vector<std::string> env) {
  dir_.Write("configs/config.yaml", config);
  testproc::Options options;
  options.argv = {std::move(program)};
  options.cwd = dir_.path();
  options.env = std::move(env);
  process_ = std::make_unique<testproc::ChildProcess>(options);
}

Daemon::~Daemon() = default;

bool Daemon::Stop() {
  if (process_->Running()) process_->Signal(SIGTERM);
  auto status = process_->Wait(10s);
  if (!status) return false;
  // A needle no log line should hold, so the wait lasts until stderr closes or 2 s pass. Without
  // the explicit length 4 the view would stop at the NUL, be empty and match at once.
  process_->WaitForStderr(std::string_view("\0end", 4), 2s);
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
         Stderr().find("msg=Exiting") != std::string::npos;
}

size_t RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   5120 kB", stoul skips the blanks and stops at " kB", giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to 5 s, not the whole reply; on expiry the bytes read so far are returned.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    }
  }
  ::close(fd);
  return out;
}

std::string Body(const std::string& reply) {
  // The first blank line ends the headers; later ones belong to the body.
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace opsite
