#include "gateway/report/alarm_status.h"

#include "common/stc/frame.h"
#include "common/stc/message_id.h"
#include "gateway/report/latest_states.h"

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

// The frame names its unit by the number's fourth and third characters, so
// frames with the same two stand for one unit: a newer one makes a waiting
// one stale. The message ID keeps the key off 0.
uint32_t UnitKey(std::string_view exten) {
  return uint32_t{stc::kAlarmStatus} << 16 | uint32_t{static_cast<uint8_t>(exten[3])} << 8 |
         static_cast<uint8_t>(exten[2]);
}

}  // namespace

uint8_t StatusCode(std::string_view status) {
  if (status == "Idle" || status == "idle") return 1;
  if (status == "dial") return 2;
  if (status == "queue") return 3;
  if (status == "connect") return 4;
  return 0;  // "Unavailable", "unavailable" and every other word
}

errors::Status AlarmReporter::AlarmStatus(std::string_view exten, std::string_view status) {
  // A failed lookup counts as no row.
  auto paiu = store_.IsPaiu(exten);
  if (!paiu) {
    log_.Bare().Infof("get alarm exten err : {}", paiu.error().message());
    state_.ReportFailed(health::ReportFailure::kLookupFailed);
    return errors::Fail(paiu.error());
  }
  if (!*paiu) return {};
  // Too short to carry its third and fourth characters: no frame exists.
  if (exten.size() < 4) {
    state_.ReportFailed(health::ReportFailure::kUnknownUnit);
    return {};
  }
  state_.AlarmReported(status);
  if (settings_.latest != nullptr) {
    settings_.latest->Send(UnitKey(exten), AlarmFrame(exten, status).Encode());
    return {};
  }
  SendToStc(*links_->Get(), AlarmFrame(exten, status).Encode(), state_, settings_, UnitKey(exten));
  return {};
}

void SendToStc(netx::Link& link, std::span<const uint8_t> bytes, health::DaemonState& state,
               const StatusSettings& settings, uint32_t key) {
  // A write that fails later, on the link's writer thread, reports itself
  // with the same line.
  auto report = std::make_shared<const netx::SendFailed>(
      [out = settings.out, &state](const errors::Error& error) {
        out->Line("send msg err:", error.message());
        state.FrameFailed(health::FrameType::kAlarmStatus);
        state.ReportFailed(health::ReportFailure::kLinkDown);
      });
  bool dropped = false;
  if (auto sent = link.Send({bytes.begin(), bytes.end()}, std::move(report), key, &dropped);
      !sent) {
    settings.out->Line("send msg err:", sent.error().message());
    state.FrameFailed(health::FrameType::kAlarmStatus);
    state.ReportFailed(health::ReportFailure::kLinkDown);
    return;
  }
  if (dropped) {
    state.FrameFailed(health::FrameType::kAlarmStatus);
    return;
  }
  // Sent means taken by the link's queue; a later failure counts as failed.
  state.FrameSent(health::FrameType::kAlarmStatus);
}

}  // namespace gateway::report
