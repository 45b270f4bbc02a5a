/*
 * Decides whether a certificate is accepted when a key pin is set, and puts verification results
 * into words. VerifyPinned checks the pin first, then either the chain or the dates, and leaves
 * its verdict in the store context. VerifyReason turns such a code into text, with the short
 * phrase from Kind.
 */
#include "pkg/tls/verify.h"

#include <fmt/format.h>

#include "pkg/tls/pin.h"

namespace tls {

int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto& policy = *static_cast<const PinPolicy*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || PinOf(leaf) != policy.pin_sha256) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // X509_verify_cert checks the dates as well and sets its own error, so the checks below serve
  // the pin alone.
  if (policy.chain) return X509_verify_cert(store);
  // The pin is the trust anchor; a certificate past its dates still fails.
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_NOT_YET_VALID);
    return 0;
  }
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

namespace {

std::string_view Kind(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown CA";
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return "pin mismatch";
    default:
      return "certificate rejected";
  }
}

}  // namespace

std::string VerifyReason(long result) {
  if (result == X509_V_ERR_APPLICATION_VERIFICATION) return std::string(Kind(result));
  // An expired certificate, for example, gives "certificate expired (certificate has expired)".
  return fmt::format("{} ({})", Kind(result), X509_verify_cert_error_string(result));
}

}  // namespace tls
