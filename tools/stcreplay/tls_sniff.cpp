#include "tools/stcreplay/tls_sniff.h"

#include <fmt/format.h>

namespace stcreplay {

bool OpensTlsRecord(const std::vector<uint8_t>& b) {
  if (b.size() < 3) return false;
  const bool content_type = b[0] >= 0x14 && b[0] <= 0x17;
  return content_type && b[1] == 0x03 && b[2] <= 0x04;
}

std::string TlsWarning(int id) {
  return fmt::format(
      "stream {}: TLS (encrypted): stcreplay cannot decode it, so none of its messages are listed",
      id);
}

}  // namespace stcreplay
