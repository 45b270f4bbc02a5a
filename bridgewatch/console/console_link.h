// Bridgewatch's console link to a local STC endpoint: a codec self-test,
// then a heartbeat, a reader that prints what arrives, and the lines of
// standard input forwarded to the peer.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/health/daemon_state.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"

namespace bridgewatch::console {

struct ConsoleLinkSettings {
  uint16_t local_port = 10201;  // 0: the system picks one
  int input_fd = STDIN_FILENO;
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(2);
  std::shared_ptr<netx::LineOut> out = netx::Stdout();
};

// Prints "Encoded: <hex>" and "Decoded: &{...}" for the codec self-test
// frame (returning early, with "Decode error:", if the codec fails), connects from
// settings.local_port on every local address to host:port, runs the heartbeat and the reader on
// detached threads and forwards the input lines on the calling thread. Closes the link when the
// forwarding ends and returns. A failed connection prints "Connect err:
// <error>" and ends the process with status 1. `state`, which outlives the
// three tasks, hears of the link's state and of the frames written.
void ConnectStc(std::string_view host, std::string_view port, health::DaemonState& state,
                const ConsoleLinkSettings& settings = {});

// The three tasks on the link; exposed for tests.
//
// heartbeat sends the same 14 bytes every period, the first one period after
// it starts: 7F 8E 9D 02 01 01 00 04 01 00 00 00 07 FE. Its length field
// announces all four data bytes, so the frame decodes by the codec's rules.
void heartbeat(std::shared_ptr<netx::Link> link, health::DaemonState& state,
               const ConsoleLinkSettings& settings);
void readMsg(std::shared_ptr<netx::Link> link, health::DaemonState& state,
             const ConsoleLinkSettings& settings);
void sendMsg(std::shared_ptr<netx::Link> link, health::DaemonState& state,
             const ConsoleLinkSettings& settings);

}  // namespace bridgewatch::console
