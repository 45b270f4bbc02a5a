#include "gateway/stclink/gateway_link.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <source_location>
#include <string>
#include <thread>

#include "common/stc/frame.h"
#include "common/stc/message_id.h"
#include "gateway/stclink/stc_session.h"
#include "pkg/log/journal_writer.h"
#include "pkg/net/tcp.h"
#include "pkg/threads/name.h"

namespace gateway::stclink {
namespace {

// "2024/05/31 13:04:59 " in local time.
std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, where localtime would use one shared between threads.
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

// The line on its stream, or in the journal at error priority when that
// stream is the journal's: these lines end the process.
void FatalLine(netx::LineOut& out, const std::string& line,
               std::source_location where = std::source_location::current()) {
  if (!logging::JournalErrorLine(out.fd(), line, where)) out.Write(line);
}

[[noreturn]] void ExitConnectFailure(const std::string& error,
                                     const GatewayLinkSettings& settings) {
  FatalLine(*settings.out, "Error conn server: " + error + "\n");
  FatalLine(*settings.err, LocalTimestamp() + error + "\n");
  // No clean-up: other threads may still run, and static destructors must
  // not pull objects from under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

SendLossLine SendLossLineOf(const queue::Losses& losses) {
  const std::string skipped = fmt::format("{} states skipped for {} units and each got its latest",
                                          losses.superseded, losses.keys);
  if (!losses.full) return {"send queue behind:", skipped + " while the STC was not reading"};
  std::string text = fmt::format("{} frames dropped while the STC was not reading", losses.dropped);
  if (losses.dropped_keys > 0) text += fmt::format(", {} units lost a state", losses.dropped_keys);
  if (losses.superseded > 0) text += ", " + skipped;
  return {"send queue full:", text};
}

errors::Result<std::shared_ptr<netx::Link>> DialStc(std::string_view host, int port,
                                                    const GatewayLinkSettings& settings) {
  if (port < 0 || port > 65535) {
    return errors::Fail("dial tcp: invalid port " + std::to_string(port));
  }
  const bool pair = !settings.source_address.empty();
  auto fd = netx::DialTcp(host, static_cast<uint16_t>(port),
                          pair ? netx::DialOptions{.local_host = settings.source_address,
                                                   .local_port = kPairSourcePort,
                                                   .reuse_address = true}
                               : netx::DialOptions{.local_host = "0.0.0.0"});
  if (!fd) return errors::Fail(fd.error());
  int on = 1;
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (pair) {
    // Closed with a reset, so no TIME-WAIT holds the fixed port when this
    // node takes the role again soon after.
    linger abort{.l_onoff = 1, .l_linger = 0};
    (void)::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // A link whose frames go unacknowledged this long is broken: after a
    // takeover the STC acknowledges only the new node's link, so a node
    // that lost the role unawares (its keepalived frozen, a partition)
    // learns it from its own heartbeats and dials again.
    unsigned int timeout_ms = kPairUnackedMs;
    (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms);
  }
  return std::make_shared<netx::Link>(
      std::move(*fd), netx::LinkSettings{.on_losses =
                                             [out = settings.out](const queue::Losses& losses) {
                                               const SendLossLine line = SendLossLineOf(losses);
                                               out->Line(line.prefix, line.text);
                                             },
                                         .start_writer = true,
                                         .writer_name = "stc-writer"});
}

std::shared_ptr<netx::Link> CreateConnection(std::string_view host, int port,
                                             const GatewayLinkSettings& settings) {
  auto link = DialStc(host, port, settings);
  // Does not return, so the link below holds a value.
  if (!link) ExitConnectFailure(link.error().message(), settings);
  return std::move(*link);
}

std::vector<uint8_t> HeartbeatFrame(uint8_t counter) {
  stc::Protocol beat = stc::NewProtocol();
  beat.SourceID = 0x02;
  beat.DestinationID = 0x01;
  beat.MessageID = stc::kGatewayHeartbeat;
  beat.DataLength = 4;
  beat.Data = {counter, 0, 0, 0};
  return beat.Encode();
}

std::function<std::vector<uint8_t>(uint8_t)> CountedHeartbeat(health::DaemonState& state) {
  return [&state](uint8_t counter) {
    state.FrameSent(health::FrameType::kHeartbeat);
    return HeartbeatFrame(counter);
  };
}

void StartStcConnection(std::shared_ptr<netx::Link> link,
                        std::shared_ptr<stclink::CommandHandlers> handlers,
                        health::DaemonState& state, const GatewayLinkSettings& settings) {
  std::thread([link, handlers = std::move(handlers), &state, out = settings.out] {
    threads::NameThisThread("stc-reader");
    HandleStcCmd(link, handlers, state, ReaderSettings{out});
  }).detach();
  std::thread([link = std::move(link), &state, settings] {
    threads::NameThisThread("heartbeat");
    Sendheartbeat(link, state, settings);
  }).detach();
}

void Sendheartbeat(std::shared_ptr<netx::Link> link, health::DaemonState& state,
                   const GatewayLinkSettings& settings) {
  HeartbeatParts parts{.period = settings.heartbeat_period,
                       .frame = CountedHeartbeat(state),
                       .out = settings.out,
                       .first_at_once = !settings.source_address.empty()};
  uint8_t counter = settings.heartbeat_counter;
  // Nothing stops it but its own failed write.
  QueuedHeartbeat(*link, parts, counter, std::make_shared<BeatStop>());
}

}  // namespace gateway::stclink
