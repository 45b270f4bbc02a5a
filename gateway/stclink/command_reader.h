// The command reader of the gateway's STC link: reads what the STC sends,
// prints it and runs the command handler picked by the message ID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/health/daemon_state.h"
#include "common/stc/link_loops.h"
#include "pkg/errors/error.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"

namespace gateway::stclink {

using stc::kReceiveBufferSize;
using stc::ReceiveBuffer;
// AlarmHandle gets the buffer from this frame offset on.
inline constexpr size_t kAlarmOffset = 10;
using AlarmBuffer = std::span<const uint8_t, kReceiveBufferSize - kAlarmOffset>;

// What each command gets is exactly a slice of the receive buffer; the views
// are valid for the duration of the call, so a handler copies what it keeps.
class CommandHandlers {
 public:
  virtual ~CommandHandlers() = default;

  virtual errors::Status StationAnn(ReceiveBuffer buffer) = 0;  // message ID 2
  virtual void SpecialAnn(ReceiveBuffer buffer) = 0;            // 5
  virtual void EmgMsg(ReceiveBuffer buffer) = 0;                // 6
  virtual void AnnStop(std::array<uint8_t, 4> bytes8to11) = 0;  // 7
  virtual void DcsAnn(ReceiveBuffer buffer) = 0;                // 8
  virtual void SelfCheck(ReceiveBuffer buffer) = 0;             // 9
  virtual void AlarmHandle(AlarmBuffer fromOffset10) = 0;       // 10
  virtual void AlarmResetAll() = 0;                             // 11
};

// Runs the handler for the message ID at offset 5, if there is one; any other
// ID does nothing. Nothing else of the frame is looked at.
void Dispatch(ReceiveBuffer buffer, CommandHandlers& handlers);

struct ReaderSettings {
  std::shared_ptr<netx::LineOut> out = netx::Stdout();
};

// stc::ReadLoop with Dispatch: each command runs to its end before the next
// read. `state` hears of the link's state while the reader runs and of each
// read's message ID; it outlives the reader.
void HandleStcCmd(std::shared_ptr<netx::Link> link, std::shared_ptr<CommandHandlers> handlers,
                  health::DaemonState& state, ReaderSettings settings = {});

}  // namespace gateway::stclink
