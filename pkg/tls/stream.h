// A TLS stream over a connected TCP socket, by OpenSSL. The socket is
// non-blocking: every wait is a poll (with the caller's deadline where it
// has one), and each OpenSSL call on the connection runs under a short lock,
// so one reader and one writer may use it at once and no lock is held while
// waiting.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/net/stream.h"
#include "pkg/tls/context.h"

namespace tls {

// What the server showed, for the check and the expiry metric.
struct PeerCertificate {
  std::string protocol;   // "TLSv1.3"
  std::string subject;    // "CN=pbx.example"
  int64_t not_after = 0;  // Unix seconds
};

class TlsStream final : public netx::Stream {
 public:
  // The client's handshake on `fd`, verified as the context says against
  // options().server_name or else `host`, all before `deadline`. Errors:
  // "handshake: i/o timeout", "handshake: stopped", "certificate rejected:
  // <reason>" (see VerifyReason), "handshake failed: <OpenSSL's reason>".
  static errors::Result<std::unique_ptr<TlsStream>> Connect(netx::Fd fd, const ClientContext& ctx,
                                                            const std::string& host,
                                                            netx::Deadline deadline,
                                                            const netx::Wakeup* stop = nullptr);
  // A server's end, its handshake still to come (AcceptHandshake), so that
  // the task that serves the connection does it, and a Shutdown meanwhile
  // ends it.
  static errors::Result<std::unique_ptr<TlsStream>> ForServer(netx::Fd fd, SSL_CTX* ctx);
  errors::Status AcceptHandshake(netx::Deadline deadline);
  ~TlsStream() override;

  int fd() const override { return fd_.get(); }
  errors::Result<size_t> Read(std::span<char> room) override;
  errors::Result<size_t> ReadWithin(std::span<char> room, netx::Deadline deadline,
                                    const netx::Wakeup* stop = nullptr) override;
  errors::Status Write(std::string_view bytes, netx::Deadline deadline,
                       const std::string& what = "") override;
  // Sends close_notify if the socket takes it at once, then shuts it down.
  void Shutdown() override;

  // The peer's certificate as of the handshake (the client's view).
  const PeerCertificate& peer() const { return peer_; }

 private:
  TlsStream(netx::Fd fd, SSL* ssl);
  using HandshakeStep = int (*)(SSL*);
  errors::Status Handshake(HandshakeStep step, netx::Deadline deadline, const netx::Wakeup* stop);
  void NotePeer();

  netx::Fd fd_;
  std::mutex mu_;  // around each OpenSSL call on ssl_
  SSL* ssl_;
  bool shut_ = false;  // under mu_
  PeerCertificate peer_;
};

}  // namespace tls
