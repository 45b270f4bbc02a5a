// The gateway's TCP link to the STC: made at start-up (and, only with
// stcReconnectSeconds, made again after it breaks), shared by the command
// reader, the heartbeat and the alarm status reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/health/daemon_state.h"
#include "gateway/stclink/command_reader.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"
#include "pkg/queue/bounded_queue.h"

namespace gateway::stclink {

struct GatewayLinkSettings {
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(2);
  // The counter before the first beat; the first beat carries one more.
  uint8_t heartbeat_counter = 0;
  std::shared_ptr<netx::LineOut> out = netx::Stdout();
  std::shared_ptr<netx::LineOut> err = netx::Stderr();
  // A node of a pair (pairVirtualAddress): the link comes from this
  // address and kPairSourcePort, and each link's first beat goes out as it
  // opens. Empty: from 0.0.0.0 and a port the system picks.
  std::string source_address;
};

// The one source port of a pair's links. The STC then knows a pair's link
// by one address and port: a new node's dial meets a link the old node left
// half open (its machine or cable gone) and makes the STC reset it, so the
// STC never holds two.
inline constexpr uint16_t kPairSourcePort = 16090;
// A pair's link breaks when what it sent is unacknowledged this long.
inline constexpr unsigned int kPairUnackedMs = 10000;

// Connects from 0.0.0.0, a port the system picks, to host:port, where host is
// an IPv4 address in text (never looked up), then sets SO_REUSEADDR, whose
// outcome is ignored. On failure prints "Error conn server: <error>" on
// standard output and "YYYY/MM/DD HH:MM:SS <error>" (local time) on standard
// error and ends the process with status 1.
std::shared_ptr<netx::Link> CreateConnection(std::string_view host, int port,
                                             const GatewayLinkSettings& settings = {});

// The same connection, or the dial's error: for dialling the STC again.
errors::Result<std::shared_ptr<netx::Link>> DialStc(std::string_view host, int port,
                                                    const GatewayLinkSettings& settings = {});

// The line that tells what a stall of the STC cost the send queue:
//   "send queue full: N frames dropped while the STC was not reading[, U
//    units lost a state][, S states skipped for K units and each got its
//    latest]"
//   "send queue behind: S states skipped for K units and each got its latest
//    while the STC was not reading"     (no frame found the queue full)
struct SendLossLine {
  std::string prefix;
  std::string text;
};
SendLossLine SendLossLineOf(const queue::Losses& losses);

// 7F 8E 9D 02 01 21 00 04 <counter> 00 00 00 <0x26 ^ counter> FE.
std::vector<uint8_t> HeartbeatFrame(uint8_t counter);

// HeartbeatFrame, each beat counted as sent on `state`.
std::function<std::vector<uint8_t>(uint8_t)> CountedHeartbeat(health::DaemonState& state);

// Starts the command reader (stclink::HandleStcCmd) and the heartbeat on
// detached threads and returns at once. `state`, which outlives both, hears
// of the link's state, the heartbeats and the commands.
void StartStcConnection(std::shared_ptr<netx::Link> link,
                        std::shared_ptr<stclink::CommandHandlers> handlers,
                        health::DaemonState& state, const GatewayLinkSettings& settings = {});

// Sends HeartbeatFrame every period through the link's queue, the first one
// period after the call, the counter raised by one (mod 256) before each
// beat (QueuedHeartbeat). Returns after the first failed write, having
// printed "send heartbeat err: <error>".
void Sendheartbeat(std::shared_ptr<netx::Link> link, health::DaemonState& state,
                   const GatewayLinkSettings& settings = {});

}  // namespace gateway::stclink
