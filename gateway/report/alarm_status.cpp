#include "gateway/report/alarm_status.h"

#include "common/stc/frame.h"
#include "common/stc/message_id.h"

namespace gateway::report {
namespace {

// 7F 8E 9D 00 00 26 00 04 <4th char> <3rd char> <code> 00 <check> FE; the
// number has at least four characters.
stc::Protocol AlarmFrame(std::string_view exten, std::string_view status) {
  stc::Protocol frame = stc::NewProtocol();
  frame.MessageID = stc::kAlarmStatus;
  frame.DataLength = 4;
  frame.Data = {static_cast<uint8_t>(exten[3]), static_cast<uint8_t>(exten[2]), StatusCode(status),
                0};
  return frame;
}

}  // namespace

uint8_t StatusCode(std::string_view status) {
  if (status == "Idle" || status == "idle") return 1;
  if (status == "dial") return 2;
  if (status == "queue") return 3;
  if (status == "connect") return 4;
  return 0;  // "Unavailable", "unavailable" and every other word
}

void AlarmReporter::AlarmStatus(std::string_view exten, std::string_view status) {
  // A failed lookup counts as no row.
  auto paiu = store_.IsPaiu(exten);
  if (!paiu) {
    log_.Bare().Infof("get alarm exten err : {}", paiu.error().message());
    state_.ReportFailed(health::ReportFailure::kLookupFailed);
    return;
  }
  if (!*paiu) return;
  // Too short to carry its third and fourth characters: no frame exists.
  if (exten.size() < 4) {
    state_.ReportFailed(health::ReportFailure::kUnknownUnit);
    return;
  }
  state_.AlarmReported(status);
  SendToStc(*links_->Get(), AlarmFrame(exten, status).Encode(), state_, settings_);
}

void SendToStc(netx::Link& link, std::span<const uint8_t> bytes, health::DaemonState& state,
               const StatusSettings& settings) {
  // A write that fails later, on the link's writer thread, reports itself
  // with the same line.
  auto report = std::make_shared<const netx::SendFailed>(
      [out = settings.out, &state](const errors::Error& error) {
        out->Line("send msg err:", error.message());
        state.FrameFailed(health::FrameType::kAlarmStatus);
        state.ReportFailed(health::ReportFailure::kLinkDown);
      });
  if (auto sent = link.Send({bytes.begin(), bytes.end()}, std::move(report)); !sent) {
    settings.out->Line("send msg err:", sent.error().message());
    state.FrameFailed(health::FrameType::kAlarmStatus);
    state.ReportFailed(health::ReportFailure::kLinkDown);
    return;
  }
  // Sent means taken by the link's queue; a later failure counts as failed.
  state.FrameSent(health::FrameType::kAlarmStatus);
}

}  // namespace gateway::report
