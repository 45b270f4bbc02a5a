// The client's check of the server's certificate, in place of OpenSSL's
// own when a key pin is set, and the reason a check failed in plain words.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace tls {

struct PinPolicy {
  std::string pin_sha256;
  bool chain = false;  // a CA file was given: the chain is checked too
};

// For SSL_CTX_set_cert_verify_callback with a PinPolicy: the leaf's key
// must match the pin, its dates must hold, and with `chain` the chain
// must verify. A mismatch is X509_V_ERR_APPLICATION_VERIFICATION.
int VerifyPinned(X509_STORE_CTX* store, void* policy);

// "certificate expired", "name mismatch", "unknown CA", "pin mismatch",
// "certificate not yet valid", else "certificate rejected"; with OpenSSL's
// own words after it in parentheses, except for the pin.
std::string VerifyReason(long result);

}  // namespace tls
