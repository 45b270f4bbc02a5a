// What the client side of a TLS link is told: whom to trust, which name or
// address the certificate must carry, an optional key pin, and a
// certificate of its own for a relay that asks for one.
#pragma once

#include <string>

namespace tls {

struct ClientOptions {
  // PEM file of the certificates to trust; "" trusts the system's store
  // (none when a pin is given).
  std::string ca_file;
  // The name or IP address the certificate must carry; "" means the host
  // dialled.
  std::string server_name;
  // Base64 SHA-256 of the certificate's SubjectPublicKeyInfo. It stands in
  // for the name check; the chain is checked when ca_file is given, the
  // certificate's dates always.
  std::string pin_sha256;
  // PEM certificate (chain) and key offered when the server asks. A key
  // path without a slash is a systemd credential's name when
  // $CREDENTIALS_DIRECTORY is set.
  std::string client_cert;
  std::string client_key;

  bool operator==(const ClientOptions&) const = default;
};

}  // namespace tls
