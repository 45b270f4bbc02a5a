// A synthetic AMI server for round-trip figures: it takes any login and
// answers every action with a Ping's response, the answers to one read in
// one write, doing nothing else. The PBX simulator stands in for a PBX;
// this stands in for a PBX that answers as fast as a loop can, so that a
// floor measured against it is the socket's and not the simulator's.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstdint>

namespace amibench {

class PingServer {
 public:
  // Forks the server onto `cpu` (none when negative), listening on a free
  // loopback port; over TLS with `tls`'s certificate when given.
  explicit PingServer(int cpu, SSL_CTX* tls = nullptr);
  ~PingServer();

  PingServer(const PingServer&) = delete;
  PingServer& operator=(const PingServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace amibench
