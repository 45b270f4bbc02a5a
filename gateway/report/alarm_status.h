// The alarm status report: tells the STC the call state of an alarm
// intercom unit (a PAIU row of t_extension) in a 14-byte frame, message ID
// 0x26, on the gateway's STC link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/health/daemon_state.h"
#include "gateway/store/extension_store.h"
#include "pkg/log/logger.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"
#include "pkg/net/link_slot.h"

namespace gateway::report {

class LatestStates;

struct StatusSettings {
  // Where "send msg err:" goes.
  std::shared_ptr<netx::LineOut> out = netx::Stdout();
  // When given (it outlives the reporter), each frame is recorded there and
  // sent through it, on the link its slot holds (latest_states.h).
  LatestStates* latest = nullptr;
};

class AlarmReporter {
 public:
  // The store and the log outlive the reporter; the link is shared with the
  // reader and the heartbeat, and stays open while the reporter lives.
  AlarmReporter(store::ExtensionStore& store, std::shared_ptr<netx::Link> link,
                logging::EntryTemplate& log, health::DaemonState& state,
                StatusSettings settings = {})
      : AlarmReporter(store, std::make_shared<netx::LinkSlot>(std::move(link)), log, state,
                      std::move(settings)) {}
  // Each report goes to the link the slot holds at that moment: the one
  // gateway dialled again after the last broke, if it did.
  // `state` counts the reports and their frames, and outlives the reporter.
  AlarmReporter(store::ExtensionStore& store, std::shared_ptr<netx::LinkSlot> links,
                logging::EntryTemplate& log, health::DaemonState& state,
                StatusSettings settings = {})
      : store_(store),
        links_(std::move(links)),
        log_(log),
        state_(state),
        settings_(std::move(settings)) {}

  // Looks the number up as a PAIU and, when the store has it, sends the
  // frame for it. A failed lookup is logged at Info on the bare logger ("get
  // alarm exten err : <error>") and sends nothing; so does a number shorter
  // than four characters, which has no frame. The result is the lookup's
  // failure, already logged.
  errors::Status AlarmStatus(std::string_view exten, std::string_view status);

 private:
  store::ExtensionStore& store_;
  std::shared_ptr<netx::LinkSlot> links_;
  logging::EntryTemplate& log_;
  health::DaemonState& state_;
  StatusSettings settings_;
};

// Queues the bytes on the link (netx::Link::Send), never waiting for the
// STC; they go out in one write. A failure prints "send msg err: <error>",
// when it is met. Each frame counts on `state` as sent or failed: frames
// the queue has no room for count as failed. A frame with a key replaces
// the one of that key still waiting in the link's queue.
void SendToStc(netx::Link& link, std::span<const uint8_t> bytes, health::DaemonState& state,
               const StatusSettings& settings = {}, uint32_t key = 0);

// "Idle"/"idle" 1, "dial" 2, "queue" 3, "connect" 4, anything else 0.
uint8_t StatusCode(std::string_view status);

}  // namespace gateway::report
