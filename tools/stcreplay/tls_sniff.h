// A connection that speaks TLS, told by its first bytes: each direction of
// it opens with a TLS record header. Its contents cannot be read, so the
// capture reader lists none of them rather than parse ciphertext as AMI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stcreplay {

// The first bytes of one direction begin a TLS record: a content type
// (change cipher spec, alert, handshake or application data), then the
// record version 3.x.
bool OpensTlsRecord(const std::vector<uint8_t>& first_bytes);

// The warning for stream `id`.
std::string TlsWarning(int id);

}  // namespace stcreplay
