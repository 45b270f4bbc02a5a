// Text forms of frames for diagnostics and the simulator.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/stc/frame.h"

namespace stc {

// Two upper-case hex digits per byte, nothing between them: "7F8E9D...".
std::string HexUpper(std::span<const uint8_t> bytes);

// The record with field names, in declared order, numbers in decimal and
// byte lists in brackets:
// "{StartBytes:[127 142 157] SourceID:1 ... Data:[1 2 3 4] Checksum:0 EndByte:254}".
std::string FieldText(const Protocol& p);

}  // namespace stc
