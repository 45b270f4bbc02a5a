#include "bridgewatch/console/heartbeat_loop.h"

#include <thread>

#include "common/stc/tick_schedule.h"

namespace bridgewatch::console {

void RunHeartbeat(netx::Link& link, std::chrono::steady_clock::duration period, netx::LineOut& out,
                  const NextBeat& next, const BeatWritten& written) {
  stc::TickSchedule schedule(stc::TickSchedule::Clock::now(), period);
  for (;;) {
    std::this_thread::sleep_until(schedule.next());
    if (auto sent = link.Write(next()); !sent) {
      out.Line("send heartbeat err:", sent.error().message());
      if (written) written(false);
      return;
    }
    if (written) written(true);
    schedule.Advance(stc::TickSchedule::Clock::now());
  }
}

}  // namespace bridgewatch::console
