// The alarm status report: tells the STC the call state of an alarm
// intercom unit (a PAIU row of t_extension) in a 14-byte frame, message ID
// 0x26, on the gateway's STC link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "pkg/net/line_out.h"
#include "pkg/net/link.h"

namespace sendstatus {

struct StatusSettings {
  // Where "Encode error:" and "send msg err:" go.
  std::shared_ptr<netx::LineOut> out = netx::Stdout();
};

// Looks the number up as a PAIU ("exttype = ? and exten = ?") and, when a
// row is found, sends the frame for it. A failed lookup is logged at Info on
// the bare logger ("get alarm exten err : <error>") and sends nothing; so
// does a number shorter than four characters, which has no frame.
void AlarmStatus(std::string_view exten, std::string_view status, netx::Link& link,
                 const StatusSettings& settings = {});

// Writes the bytes in one write; a failure prints "send msg err: <error>".
void SendToStc(netx::Link& link, std::span<const uint8_t> bytes,
               const StatusSettings& settings = {});

// "Idle"/"idle" 1, "dial" 2, "queue" 3, "connect" 4, anything else 0.
uint8_t StatusCode(std::string_view status);

}  // namespace sendstatus
