// The beat loop of the console link: one frame every period, on the grid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "pkg/net/line_out.h"
#include "pkg/net/link.h"

namespace bridgewatch::console {

// The next heartbeat frame.
using NextBeat = std::function<std::vector<uint8_t>()>;

// Told whether each beat was written (daemon state counters); may be empty.
using BeatWritten = std::function<void(bool written)>;

// Every period, the first one period after the call, writes the frame
// `next` gives in one write; late beats do not catch up (TickSchedule). A
// failed write prints "send heartbeat err: <error>" and ends the loop.
void RunHeartbeat(netx::Link& link, std::chrono::steady_clock::duration period, netx::LineOut& out,
                  const NextBeat& next, const BeatWritten& written = {});

}  // namespace bridgewatch::console
