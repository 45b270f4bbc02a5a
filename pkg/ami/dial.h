// The manager connection's dial: TCP within the connect time-out, and with
// TLS configured the verified handshake inside the same deadline. A peer
// that takes the connection but never answers the handshake fails as a
// dead one does, at the deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/stream.h"
#include "pkg/tls/context.h"
#include "pkg/tls/stream.h"

namespace ami {

// Null `tls`: the plain stream, as it always was. Errors read "dial tcp
// <host>:<port>: ..." or "dial tls <host>:<port>: certificate rejected:
// name mismatch (IP address mismatch)", ...; `on_peer` (may be empty) is
// told what the server showed once it has been verified.
errors::Result<std::unique_ptr<netx::Stream>> DialStream(
    const std::string& host, const std::string& port, const tls::ClientContext* tls,
    std::chrono::milliseconds timeout, const netx::Wakeup& stop,
    const std::function<void(const tls::PeerCertificate&)>& on_peer = {});

}  // namespace ami
