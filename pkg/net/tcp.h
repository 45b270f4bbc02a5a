// TCP over IPv4: dialling from a chosen local address, listening, accepting.
// Host texts are IPv4 addresses in dotted form and are never looked up as
// names, so a typo cannot send traffic somewhere unexpected. DialTcpWithin
// alone resolves names, for the PBX setting that has always allowed them.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/fd.h"

namespace netx {

struct DialOptions {
  std::string local_host = "0.0.0.0";
  uint16_t local_port = 0;  // 0: the system picks one
  // SO_REUSEADDR before the bind: a fixed local port still in TIME-WAIT
  // from an earlier run's connection can be bound again at once.
  bool reuse_address = false;
};

// Connects a TCP stream from options' local address to host:port. There is no
// time limit beyond the system's own connect behaviour. Errors read like
// "dial tcp 0.0.0.0:0->127.0.0.1:6090: connect: Connection refused".
// Writes go out at once (TCP_NODELAY), as on accepted streams.
errors::Result<Fd> DialTcp(std::string_view host, uint16_t port, const DialOptions& options = {});

// Connects a TCP stream to host:port within `timeout`, trying each address
// the host resolves to (the one dial that takes names, for settings that
// have always allowed them); `stop` ends the attempt early. The socket is
// left blocking, with TCP_NODELAY. Errors read like "dial tcp
// pbx.example:5038: Connection refused", "...: i/o timeout" or "...: stopped".
errors::Result<Fd> DialTcpWithin(const std::string& host, const std::string& port,
                                 std::chrono::milliseconds timeout, const Wakeup& stop);

// A listening socket on host:port (port 0 picks one), with SO_REUSEADDR so a
// restarted listener need not wait for old connections to time out.
errors::Result<Fd> ListenTcp(std::string_view host, uint16_t port, int backlog = 16);

// Waits for one connection on a listening socket; its writes go out at once
// (TCP_NODELAY).
errors::Result<Fd> Accept(int listen_fd);

// "a.b.c.d:port" of a socket's own side or of its peer; "?" if unknown.
std::string LocalAddress(int fd);
std::string PeerAddress(int fd);
uint16_t LocalPort(int fd);

// A port number in decimal text, 0 to 65535.
errors::Result<uint16_t> ParsePort(std::string_view text);

// host:port as a socket address; fails unless host is a dotted IPv4 address.
errors::Result<sockaddr_in> ParseAddress(std::string_view host, uint16_t port);

std::string FormatAddress(const sockaddr_in& address);

}  // namespace netx
