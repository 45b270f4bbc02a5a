// The OpenSSL contexts of both ends: the client's, which verifies the
// server (chain, then name or address, or the key pin), and a server's, for
// the simulators. TLS 1.2 is the floor; renegotiation is off.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/tls/options.h"
#include "pkg/tls/verify.h"

namespace tls {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

class ClientContext {
 public:
  // Loads the CA file and the client certificate and key. Errors name the
  // file and OpenSSL's reason, never the key's contents.
  static errors::Result<std::shared_ptr<const ClientContext>> Make(const ClientOptions& options);

  SSL_CTX* get() const { return ctx_.get(); }
  const ClientOptions& options() const { return options_; }
  bool pinned() const { return !options_.pin_sha256.empty(); }

 private:
  explicit ClientContext(ClientOptions options) : options_(std::move(options)) {}

  ClientOptions options_;
  PinPolicy policy_;  // the pin check's argument, when pinned
  ContextPtr ctx_;
};

// A server's certificate (chain) and key, both PEM.
errors::Result<ContextPtr> MakeServerContext(const std::string& cert_file,
                                             const std::string& key_file);

// OpenSSL's reason for the last failure on this thread, "" when none; the
// queue is emptied.
std::string TakeErrorReason();

}  // namespace tls
