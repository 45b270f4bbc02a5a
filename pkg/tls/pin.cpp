/*
 * Encodes the certificate's public key as DER, hashes it and returns the hash in base64.
 */
#include "pkg/tls/pin.h"

#include <openssl/evp.h>

#include <vector>

namespace tls {

std::string PinOf(X509* certificate) {
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), nullptr);
  if (size <= 0) return "";
  std::vector<unsigned char> der(static_cast<size_t>(size));
  // i2d_X509_PUBKEY moves this pointer past what it writes, so der.data() still marks the start.
  unsigned char* out = der.data();
  if (i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &out) != size) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  // 32 bytes give 4 * (34 / 3) = 44 characters; EVP_EncodeBlock's closing NUL falls on the
  // string's own terminator.
  std::string text(4 * ((digest_size + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                static_cast<int>(digest_size));
  text.resize(static_cast<size_t>(written));
  return text;
}

}  // namespace tls
