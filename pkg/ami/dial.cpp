/*
 * Opens the TCP connection first, then returns it as a plain stream or passes it to the TLS
 * handshake; both waits get the same `stop`.
 */
#include "pkg/ami/dial.h"

#include "pkg/net/tcp.h"

namespace ami {

errors::Result<std::unique_ptr<netx::Stream>> DialStream(
    const std::string& host, const std::string& port, const tls::ClientContext* tls,
    std::chrono::milliseconds timeout, const netx::Wakeup& stop,
    const std::function<void(const tls::PeerCertificate&)>& on_peer) {
  // Taken before the TCP dial, so the handshake gets only what that left: of 10 s with 3 s spent
  // connecting, 7 s remain.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fd = netx::DialTcpWithin(host, port, timeout, stop);
  if (!fd) return errors::Fail(fd.error());
  if (tls == nullptr) return std::make_unique<netx::PlainStream>(std::move(*fd));
  auto stream = tls::TlsStream::Connect(std::move(*fd), *tls, host, deadline, &stop);
  if (!stream) return errors::Fail(stream.error().Prefixed("dial tls " + host + ":" + port + ": "));
  if (on_peer) on_peer((*stream)->peer());
  return std::unique_ptr<netx::Stream>(std::move(*stream));
}

}  // namespace ami
