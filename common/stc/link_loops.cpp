#include "common/stc/link_loops.h"

#include <string_view>

namespace stc {

void ReadLoop(netx::Link& link, netx::LineOut& out, const OnRead& on_read) {
  for (;;) {
    // New and zeroed for every read: no byte of an earlier command can reach
    // a handler, and the handlers may read past what arrived.
    std::array<uint8_t, kReceiveBufferSize> buffer{};
    auto got = link.Read(buffer);
    if (!got) {
      out.Line("Error reading from server:", got.error().message());
      return;
    }
    out.Line("Received from server:",
             std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
    if (on_read) on_read(buffer);
  }
}

}  // namespace stc
