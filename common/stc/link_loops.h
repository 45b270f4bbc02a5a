// The read loop both daemons run on their STC link. What differs between
// the daemons is handed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "pkg/errors/error.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"

namespace stc {

// One read is one command, laid out from offset 0 as a frame.
inline constexpr size_t kReceiveBufferSize = 1024;
using ReceiveBuffer = std::span<const uint8_t, kReceiveBufferSize>;

// What the reader does with each read: the whole zero-filled buffer, valid
// for the duration of the call.
using OnRead = std::function<void(ReceiveBuffer buffer)>;

// Reads the link until a read fails, each read into a fresh zero-filled
// buffer: prints "Received from server: " with the raw bytes, then runs
// `on_read` (may be empty) to its end before reading again. A failed read,
// the peer's close included ("EOF"), prints "Error reading from server:
// <error>" and returns.
void ReadLoop(netx::Link& link, netx::LineOut& out, const OnRead& on_read);

}  // namespace stc
