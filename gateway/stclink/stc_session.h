// What runs on gateway's STC link: the command reader and the heartbeat,
// and, when configured, dialling the STC again after the link breaks.
//
// The heartbeat sends through the link's queue (netx::Link::Send), so a
// stalled STC never holds it, and it ends at its first failed write as
// before. With a redial period the link's tasks run as one session: the
// session ends when the reader's read fails or the heartbeat's write does;
// the link is closed, and the STC is dialled every period until it answers.
// Each break is logged at Warn, with how long the link was open, even when
// the first dial mends it; the first failed dial of an outage is logged at
// Warn, the recovery at Info, nothing in between. Links that keep breaking
// soon after opening (kFlappingRun in a row, each within short_lived) are
// a flapping STC: then one Warn every flap_warn_every says so in place of
// the break lines, until a link stays open for short_lived. The state
// counts the breaks and shows the flapping. Writers that take the link from the slot meet
// the closed link meanwhile, so their reports fail as on any broken link,
// and nothing is sent later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/health/daemon_state.h"
#include "pkg/errors/error.h"
#include "pkg/log/logger.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"
#include "pkg/net/link_slot.h"

namespace gateway::stclink {

// Ends a heartbeat from outside, without a line.
class BeatStop {
 public:
  void Stop();
  // Sleeps until `when` or Stop; true when stopped.
  bool SleepUntil(std::chrono::steady_clock::time_point when);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

struct HeartbeatParts {
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  // The frame that carries a counter value.
  std::function<std::vector<uint8_t>(uint8_t counter)> frame;
  std::shared_ptr<netx::LineOut> out = netx::Stdout();
  // The first beat as the link opens, not one period later (a pair's node
  // that took over shows itself at once).
  bool first_at_once = false;
};

// Every period, the first one period after the call, raises `counter` (mod
// 256) and sends frame(counter). Returns after the first failed write,
// having printed "send heartbeat err: <error>" once, or quietly at Stop.
// Late beats do not catch up, and a tick that comes while the last beat
// still waits in the queue is dropped: a stalled STC gets one beat from
// the stall, not a burst of stale ones.
void QueuedHeartbeat(netx::Link& link, const HeartbeatParts& parts, uint8_t& counter,
                     const std::shared_ptr<BeatStop>& stop);

// The command reader for one link; returns when a read fails.
using ReadLink = std::function<void(std::shared_ptr<netx::Link>)>;
// A new link to the STC, or the dial's error.
using Redial = std::function<errors::Result<std::shared_ptr<netx::Link>>()>;

struct RedialParts {
  ReadLink read;
  HeartbeatParts heartbeat;
  Redial dial;
  std::chrono::milliseconds every{5000};
  // Asked after each session and each failed dial; false ends the loop.
  // Always true in the daemon, which never stops redialling.
  std::function<bool()> go_on = [] { return true; };
  // Hears of each break; may be null.
  health::DaemonState* state = nullptr;
  // Runs once each new link is in the slot, before its reader and
  // heartbeat start; may be empty.
  std::function<void()> relinked;
  std::chrono::milliseconds short_lived{5000};
  std::chrono::milliseconds flap_warn_every{60000};
};

inline constexpr int kFlappingRun = 3;

// Runs sessions on the slot's link, redialling between them, until go_on
// says no.
// `counter` is the heartbeat counter before the first beat.
void KeepStcLinkUp(std::shared_ptr<netx::LinkSlot> slot, const RedialParts& parts,
                   logging::EntryTemplate& log, uint8_t counter = 0);

// One session: reader and heartbeat on `link` until the link breaks; then
// both have ended and the link is closed. `settled`, when given, runs once
// the link has stayed open for parts.short_lived.
void RunSession(const std::shared_ptr<netx::Link>& link, const RedialParts& parts, uint8_t& counter,
                const std::function<void()>& settled = {});

}  // namespace gateway::stclink
