/*
 * Runs TLS over a connected socket, which it switches to non-blocking mode. Connect names the
 * expected peer, completes the client handshake and records the certificate before handing the
 * stream out; ForServer returns at once, and AcceptHandshake must succeed before data can flow.
 * Handshake, ReadWithin and Write share one pattern: clear the error state, make one OpenSSL call
 * under mu_, then poll without the lock if OpenSSL wants the socket. Shutdown sets shut_ under the
 * same lock, which stops later handshake steps and writes.
 */
#include "pkg/tls/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "pkg/tls/verify.h"

namespace tls {
namespace {

bool IsAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Sets what the certificate must carry: the address, or the name (also
// sent as SNI). With a pin, the pin stands in for both.
bool SetPeerName(SSL* ssl, const ClientContext& ctx, const std::string& host) {
  const std::string& name = ctx.options().server_name.empty() ? host : ctx.options().server_name;
  // SNI carries host names, not address literals, so an address is left out. This comes before the
  // pin check because a pinned connection still sends the name.
  if (!IsAddress(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (ctx.pinned()) return true;
  if (IsAddress(name)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  return SSL_set1_host(ssl, name.c_str()) == 1;
}

// From now, so that a date past 2038 holds where time_t has 32 bits.
int64_t UnixTime(const ASN1_TIME* time) {
  int days = 0, seconds = 0;
  // A null or unreadable time gives 0. The null third argument counts from the current time: an
  // expiry 2 days and 30 seconds ahead gives now + 172830, and a past one gives negative parts.
  if (time == nullptr || ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1) return 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now + int64_t{days} * 86400 + seconds;
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free releases it.
  std::string text(data, static_cast<size_t>(size > 0 ? size : 0));
  BIO_free(bio);
  return text;
}

// TLS can need to write during a read, or read during a write, so the poll direction follows
// `want` and not the caller's operation.
errors::Status Wait(int fd, int want, netx::Deadline deadline, const netx::Wakeup* stop) {
  return netx::WaitReady(fd, want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline, stop);
}

// An SSL_read or SSL_write failure as an error, after `prefix`.
errors::Error IoError(int err, std::string_view prefix) {
  // errno counts just for SSL_ERROR_SYSCALL; the callers zero it before the OpenSSL call, so that
  // an old value is not reported. Other failures take OpenSSL's queued reason and become kClosed.
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    return errors::Error::FromErrno(std::string(prefix), "", errno);
  }
  std::string reason = TakeErrorReason();
  if (reason.empty()) reason = "tls error";
  return errors::Error(fmt::format("{}: {}", prefix, reason), errors::Code::kClosed);
}

}  // namespace

TlsStream::TlsStream(netx::Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

errors::Result<std::unique_ptr<TlsStream>> TlsStream::Connect(netx::Fd fd, const ClientContext& ctx,
                                                              const std::string& host,
                                                              netx::Deadline deadline,
                                                              const netx::Wakeup* stop) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return errors::Fail("tls: " + TakeErrorReason());
  // The stream owns `ssl` from here on, so each early return below frees it through the
  // destructor.
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(fd), ssl));
  if (!SetPeerName(ssl, ctx, host)) return errors::Fail("tls: cannot check the name " + host);
  if (auto shaken = stream->Handshake(SSL_connect, deadline, stop); !shaken) {
    return errors::Fail(shaken.error());
  }
  // Runs before the stream is handed out, so peer_ is complete by the time a caller can read it.
  stream->NotePeer();
  return stream;
}

errors::Result<std::unique_ptr<TlsStream>> TlsStream::ForServer(netx::Fd fd, SSL_CTX* ctx) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return errors::Fail("tls: " + TakeErrorReason());
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(fd), ssl));
}

errors::Status TlsStream::AcceptHandshake(netx::Deadline deadline) {
  return Handshake(SSL_accept, deadline, nullptr);
}

errors::Status TlsStream::Handshake(HandshakeStep step, netx::Deadline deadline,
                                    const netx::Wakeup* stop) {
  // The socket must be non-blocking before the first step: a blocking step would hold mu_ while it
  // waits, and Shutdown could not get the lock.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  SSL_set_fd(ssl_, fd_.get());
  for (;;) {
    int rc, err;
    {
      std::lock_guard lock(mu_);
      // Checked on each turn, so a Shutdown during the wait ends the handshake at the next step.
      if (shut_) return errors::Fail(errors::Code::kClosed, "handshake: shut down");
      ERR_clear_error();
      errno = 0;
      rc = step(ssl_);
      if (rc == 1) return {};
      err = SSL_get_error(ssl_, rc);
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto ready = Wait(fd_.get(), err, deadline, stop); !ready) {
        return errors::Fail(ready.error().Prefixed("handshake: "));
      }
      continue;
    }
    // Looked at before the other causes: a refused certificate also fails the step, and here it
    // becomes kDenied with its own reason instead of the general kRefused.
    long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return errors::Fail(errors::Code::kDenied, "certificate rejected: " + VerifyReason(verified));
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      return errors::Fail(errors::Error::FromErrno("handshake", "", errno));
    }
    std::string reason = TakeErrorReason();
    if (reason.empty()) reason = "the peer closed the connection";
    return errors::Fail(errors::Code::kRefused, "handshake failed: " + reason);
  }
}

void TlsStream::NotePeer() {
  peer_.protocol = SSL_get_version(ssl_);
  if (X509* cert = SSL_get0_peer_certificate(ssl_)) {
    peer_.subject = NameText(X509_get_subject_name(cert));
    peer_.not_after = UnixTime(X509_get0_notAfter(cert));
  }
}

errors::Result<size_t> TlsStream::ReadWithin(std::span<char> room, netx::Deadline deadline,
                                             const netx::Wakeup* stop) {
  for (;;) {
    int rc, err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      errno = 0;
      // OpenSSL takes the length as an int, so one call is capped at 1 << 30 bytes: a 3 GiB buffer
      // is offered as 1073741824.
      rc = SSL_read(ssl_, room.data(), static_cast<int>(std::min<size_t>(room.size(), 1 << 30)));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc > 0) return static_cast<size_t>(rc);
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (auto ready = Wait(fd_.get(), err, deadline, stop); !ready) {
          return errors::Fail(ready.error());
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return size_t{0};
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        if (errno == 0) return size_t{0};
        [[fallthrough]];
      default:
        return errors::Fail(IoError(err, "read"));
    }
  }
}

errors::Result<size_t> TlsStream::Read(std::span<char> room) {
  return ReadWithin(room, netx::Deadline::max());
}

errors::Status TlsStream::Write(std::string_view bytes, netx::Deadline deadline,
                                const std::string& what) {
  const std::string prefix = what.empty() ? "write" : "write " + what;
  // The deadline covers the whole text, as each wait gets the same one. On failure an earlier part
  // may already be sent. With nothing to write, it succeeds without touching the connection.
  while (!bytes.empty()) {
    int rc, err;
    {
      std::lock_guard lock(mu_);
      if (shut_) return errors::Fail(errors::Code::kClosed, prefix + ": shut down");
      ERR_clear_error();
      errno = 0;
      rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc > 0) {
      // Only accepted bytes are dropped; after a wait, the next turn repeats SSL_write with the
      // same bytes, as OpenSSL requires.
      bytes.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto ready = Wait(fd_.get(), err, deadline, nullptr); !ready) {
        return errors::Fail(ready.error().Prefixed(prefix + ": "));
      }
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    return errors::Fail(IoError(err, prefix));
  }
  return {};
}

void TlsStream::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!shut_) {
      // Set once under mu_, so close_notify is tried at most once, and a Write either finishes its
      // current call first or sees the flag.
      shut_ = true;
      ERR_clear_error();
      // Non-blocking: goes out now or never; not before the handshake.
      if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace tls
