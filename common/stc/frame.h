// The STC frame and its codec, shared by both daemons and the simulator.
//
// Wire format, n data bytes, 10 + n bytes in all:
//   0..2   start marker 7F 8E 9D
//   3      source        4  destination        5  message ID
//   6..7   data length, big-endian
//   8..    data
//   8 + n  check byte: XOR of bytes 3 .. 7 + n
//   9 + n  end marker FE
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace stc {

inline constexpr size_t kHeaderSize = 8;  // up to the data
inline constexpr size_t kMinFrameSize = 10;

struct Protocol {
  std::array<uint8_t, 3> StartBytes{};
  uint8_t SourceID = 0;
  uint8_t DestinationID = 0;
  uint8_t MessageID = 0;
  // Written as held: the builder keeps it equal to Data.size() for a
  // well-formed frame; nothing here enforces that.
  uint16_t DataLength = 0;
  std::vector<uint8_t> Data;
  uint8_t Checksum = 0;
  uint8_t EndByte = 0;

  // The frame's bytes; stores the computed check byte in Checksum.
  std::vector<uint8_t> Encode();

  // XOR of the identifiers, both bytes of DataLength and every byte of Data.
  uint8_t CalculateChecksum() const;

  bool operator==(const Protocol&) const = default;
};

// Start marker 7F 8E 9D, end marker FE, everything else zero and empty.
Protocol NewProtocol();

// Reads the first frame of bytes; whatever follows it is ignored. The markers
// are carried as received, not checked. Errors: "data too short", "data
// length mismatch", "checksum mismatch". The record owns a copy of the data.
errors::Result<Protocol> Decode(std::span<const uint8_t> bytes);

// The first n characters of text read as UTF-8, re-encoded. Each byte that
// does not begin a valid sequence is one character, U+FFFD; a zero byte is a
// character like any other. A negative n gives the empty text.
std::string SubstrByRune(std::string_view text, int n);

}  // namespace stc
