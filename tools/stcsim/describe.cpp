#include "tools/stcsim/describe.h"

#include <fmt/format.h>

#include "common/stc/frame_print.h"
#include "tools/stcsim/commands.h"

namespace stcsim {
namespace {

std::string Character(uint8_t c) {
  return c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02X}", c);
}

std::string DescribeFrame(const stc::Protocol& p) {
  const auto& d = p.Data;
  // The gateway's heartbeat: source 2, destination 1, a counter first.
  if (p.MessageID == 0x21 && d.size() == 4 && p.SourceID == 2 && p.DestinationID == 1) {
    return fmt::format("heartbeat counter={}", d[0]);
  }
  // Alarm status: the extension's fourth character, then its third.
  if (p.MessageID == 0x26 && d.size() == 4) {
    return fmt::format("alarm-status digits={}{} status={} code={}", Character(d[1]),
                       Character(d[0]), StatusName(d[2]), d[2]);
  }
  if (p.MessageID == 0x01 && d.size() == 4 && p.SourceID == 2 && p.DestinationID == 1 &&
      d == std::vector<uint8_t>{1, 0, 0, 0}) {
    return "console-heartbeat";
  }
  return fmt::format("frame src={} dst={} id=0x{:02X} len={} data={} check=0x{:02X}", p.SourceID,
                     p.DestinationID, p.MessageID, p.DataLength, stc::HexUpper(p.Data), p.Checksum);
}

}  // namespace

std::string StatusName(uint8_t code) {
  switch (code) {
    case 0:
      return "unavailable";
    case 1:
      return "idle";
    case 2:
      return "dial";
    case 3:
      return "queue";
    case 4:
      return "connect";
    default:
      return "unknown";
  }
}

std::string Describe(const Piece& piece) {
  const std::string hex = stc::HexUpper(piece.bytes);
  switch (piece.kind) {
    case Piece::kFrame:
      return fmt::format("recv {} bytes={}", DescribeFrame(piece.frame), hex);
    case Piece::kBadFrame:
      return fmt::format("warn bad-frame bytes={} error={}", hex, Quote(piece.error));
    case Piece::kGarbage:
      return fmt::format("warn garbage bytes={}", hex);
    case Piece::kIncomplete:
      return fmt::format("warn incomplete bytes={}", hex);
    case Piece::kText:
      return "recv line text=" +
             Quote(std::string_view(reinterpret_cast<const char*>(piece.bytes.data()),
                                    piece.bytes.size()));
  }
  return "";
}

}  // namespace stcsim
