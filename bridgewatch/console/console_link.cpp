#include "bridgewatch/console/console_link.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridgewatch/console/console_lines.h"
#include "bridgewatch/console/heartbeat_loop.h"
#include "common/stc/frame.h"
#include "common/stc/frame_print.h"
#include "common/stc/link_loops.h"
#include "common/stc/message_id.h"
#include "pkg/log/journal_writer.h"
#include "pkg/net/tcp.h"
#include "pkg/threads/name.h"

namespace bridgewatch::console {
namespace {

// Encodes and decodes a known frame and prints both results; false if the
// decoding failed.
bool SelfTest(netx::LineOut& out) {
  stc::Protocol p = stc::NewProtocol();
  p.SourceID = 1;
  p.DestinationID = 2;
  p.MessageID = stc::kSelfTestFrame;
  p.DataLength = 4;
  p.Data = {1, 2, 3, 4};
  const std::vector<uint8_t> encoded = p.Encode();
  out.Write("Encoded: " + stc::HexUpper(encoded) + "\n");
  auto decoded = stc::Decode(encoded);
  if (!decoded) {
    out.Line("Decode error:", decoded.error().message());
    return false;
  }
  out.Write("Decoded: &" + stc::FieldText(*decoded) + "\n");
  return true;
}

// In the journal at error priority when standard output is the journal's:
// the line ends the process.
[[noreturn]] void ExitConnectFailure(const std::string& error, netx::LineOut& out) {
  const std::string line = "Connect err: " + error + "\n";
  if (!logging::JournalErrorLine(out.fd(), line)) out.Write(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void ConnectStc(std::string_view host, std::string_view port, health::DaemonState& state,
                const ConsoleLinkSettings& settings) {
  if (!SelfTest(*settings.out)) return;

  auto port_number = netx::ParsePort(port);
  if (!port_number) {
    ExitConnectFailure(fmt::format("dial tcp {}:{}: {}", host, port, port_number.error().message()),
                       *settings.out);
  }
  // The port is fixed, and the previous run's connection from it is still
  // in TIME-WAIT for a minute after a restart: reuse lets it bind at once.
  auto fd = netx::DialTcp(
      host, *port_number,
      {.local_host = "0.0.0.0", .local_port = settings.local_port, .reuse_address = true});
  if (!fd) ExitConnectFailure(fd.error().message(), *settings.out);
  auto link = std::make_shared<netx::Link>(std::move(*fd));
  state.SetStc(health::StcState::kLinked);

  std::thread([link, &state, settings] {
    threads::NameThisThread("heartbeat");
    heartbeat(link, state, settings);
  }).detach();
  std::thread([link, &state, settings] {
    threads::NameThisThread("console-reader");
    readMsg(link, state, settings);
  }).detach();
  sendMsg(link, state, settings);
  link->Close();
}

void heartbeat(std::shared_ptr<netx::Link> link, health::DaemonState& state,
               const ConsoleLinkSettings& settings) {
  stc::Protocol beat = stc::NewProtocol();
  beat.SourceID = 0x02;
  beat.DestinationID = 0x01;
  beat.MessageID = stc::kConsoleHeartbeat;
  beat.Data = {0x01, 0x00, 0x00, 0x00};
  beat.DataLength = static_cast<uint16_t>(beat.Data.size());
  // The same bytes every beat: encoded once, before the first wait.
  const std::vector<uint8_t> frame = beat.Encode();
  RunHeartbeat(
      *link, settings.heartbeat_period, *settings.out, [&] { return frame; },
      [&state](bool written) {
        if (written) {
          state.FrameSent(health::FrameType::kHeartbeat);
        } else {
          state.FrameFailed(health::FrameType::kHeartbeat);
        }
      });
}

void readMsg(std::shared_ptr<netx::Link> link, health::DaemonState& state,
             const ConsoleLinkSettings& settings) {
  stc::ReadLoop(*link, *settings.out, nullptr);
  state.SetStc(health::StcState::kBroken);
}

void sendMsg(std::shared_ptr<netx::Link> link, health::DaemonState& state,
             const ConsoleLinkSettings& settings) {
  ConsoleLines lines(settings.input_fd);
  while (auto line = lines.Next()) {
    line->push_back('\n');
    if (auto sent = link->Write(*line); !sent) {
      settings.out->Line("send msg err:", sent.error().message());
      state.FrameFailed(health::FrameType::kConsole);
      return;
    }
    state.FrameSent(health::FrameType::kConsole);
  }
}

}  // namespace bridgewatch::console
