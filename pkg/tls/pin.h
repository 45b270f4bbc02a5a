// The key pin: base64 of the SHA-256 of a certificate's SubjectPublicKeyInfo,
// as `openssl x509 -pubkey -noout | openssl pkey -pubin -outform der |
// openssl dgst -sha256 -binary | base64` prints it.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace tls {

// "" when the key cannot be encoded.
std::string PinOf(X509* certificate);

}  // namespace tls
