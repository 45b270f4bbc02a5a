#include "common/stc/link_loops.h"

#include <string_view>
#include <thread>

#include "common/stc/tick_schedule.h"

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

void RunHeartbeat(netx::Link& link, std::chrono::steady_clock::duration period, netx::LineOut& out,
                  const NextBeat& next, const BeatWritten& written) {
  TickSchedule schedule(TickSchedule::Clock::now(), period);
  for (;;) {
    std::this_thread::sleep_until(schedule.next());
    if (auto sent = link.Write(next()); !sent) {
      out.Line("send heartbeat err:", sent.error().message());
      if (written) written(false);
      return;
    }
    if (written) written(true);
    schedule.Advance(TickSchedule::Clock::now());
  }
}

}  // namespace stc
