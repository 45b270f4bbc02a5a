#include "common/stc/frame_print.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace stc {

std::string HexUpper(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

std::string FieldText(const Protocol& p) {
  // Doubled braces are fmt's escape for one literal brace.
  return fmt::format(
      "{{StartBytes:[{}] SourceID:{} DestinationID:{} MessageID:{} DataLength:{} Data:[{}] "
      "Checksum:{} EndByte:{}}}",
      fmt::join(p.StartBytes, " "), p.SourceID, p.DestinationID, p.MessageID, p.DataLength,
      fmt::join(p.Data, " "), p.Checksum, p.EndByte);
}

}  // namespace stc
