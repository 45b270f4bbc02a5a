#include "pkg/tls/context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "pkg/tls/verify.h"

namespace tls {
namespace {

// What both ends share: TLS 1.2 at least, no renegotiation, writes that may
// end part way (the stream retries them), and a peer's end of stream
// without close_notify read as an end, as on a plain socket (the AMI
// parser acts on whole messages only, so a cut cannot pass for one).
ContextPtr NewContext(const SSL_METHOD* method) {
  ContextPtr ctx(SSL_CTX_new(method));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

errors::Unexpected FileError(std::string_view what, const std::string& path) {
  return errors::Fail(errors::Code::kInvalid,
                      fmt::format("{} {}: {}", what, path, TakeErrorReason()));
}

// A key named without a folder is a credential the service manager handed
// over (LoadCredential=), when it did.
std::string KeyPath(const std::string& path) {
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (credentials == nullptr || *credentials == '\0' || path.find('/') != std::string::npos) {
    return path;
  }
  return std::string(credentials) + "/" + path;
}

errors::Status UseCertificate(SSL_CTX* ctx, const std::string& cert, const std::string& key) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return FileError("certificate", cert);
  }
  const std::string key_path = KeyPath(key);
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return FileError("key", key_path);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return errors::Fail(errors::Code::kInvalid,
                        fmt::format("key {} does not belong to certificate {}", key_path, cert));
  }
  return {};
}

// 32 bytes in base64: 44 characters, the last one padding.
bool IsSha256Base64(const std::string& pin) {
  if (pin.size() != 44 || pin.back() != '=') return false;
  unsigned char out[33];
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(pin.data()), 44) == 33;
}

}  // namespace

std::string TakeErrorReason() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fmt::format("error {:#x}", last);
}

errors::Result<std::shared_ptr<const ClientContext>> ClientContext::Make(
    const ClientOptions& options) {
  std::shared_ptr<ClientContext> made(new ClientContext(options));
  ERR_clear_error();
  made->ctx_ = NewContext(TLS_client_method());
  SSL_CTX* ctx = made->ctx_.get();
  if (ctx == nullptr) return errors::Fail("tls context: " + TakeErrorReason());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
      return FileError("CA file", options.ca_file);
    }
  } else if (!made->pinned() && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return errors::Fail("tls context: the system's CA store: " + TakeErrorReason());
  }
  if (made->pinned()) {
    if (!IsSha256Base64(options.pin_sha256)) {
      return errors::Fail(errors::Code::kInvalid,
                          fmt::format("key pin \"{}\" is not a base64 SHA-256 (44 characters)",
                                      options.pin_sha256));
    }
    // The policy lives in the context object, which outlives every use.
    made->policy_ = PinPolicy{.pin_sha256 = options.pin_sha256, .chain = !options.ca_file.empty()};
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, &made->policy_);
  }
  if (!options.client_cert.empty() || !options.client_key.empty()) {
    if (options.client_cert.empty() || options.client_key.empty()) {
      return errors::Fail(errors::Code::kInvalid,
                          "a client certificate needs both its certificate and its key");
    }
    if (auto used = UseCertificate(ctx, options.client_cert, options.client_key); !used) {
      return errors::Fail(used.error());
    }
  }
  return std::shared_ptr<const ClientContext>(std::move(made));
}

errors::Result<ContextPtr> MakeServerContext(const std::string& cert_file,
                                             const std::string& key_file) {
  ERR_clear_error();
  ContextPtr ctx = NewContext(TLS_server_method());
  if (!ctx) return errors::Fail("tls context: " + TakeErrorReason());
  if (auto used = UseCertificate(ctx.get(), cert_file, key_file); !used) {
    return errors::Fail(used.error());
  }
  return ctx;
}

}  // namespace tls
