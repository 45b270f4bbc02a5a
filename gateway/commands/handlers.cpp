#include "gateway/commands/handlers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/stc/frame.h"

namespace gateway::commands {
namespace {

// Played "forever" when the count byte of a special, emergency or DCS
// announcement is 255.
constexpr int kEndlessCount = 9999999;
constexpr uint8_t kEndlessByte = 255;

// The text from `offset` to the end of the bytes, cut to its first `chars`
// UTF-8 characters. The STC's length bytes count the fixed fields in, so a
// length below them leaves no room for a name: it is taken as empty.
std::string Cut(std::span<const uint8_t> bytes, size_t offset, int chars) {
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + offset,
                        bytes.size() - offset);
  return stc::SubstrByRune(rest, std::max(chars, 0));
}

}  // namespace

// The line of every failed statement here, the query of AlarmResetAll
// included; on the bare logger, without appname.
errors::Status GatewayHandlers::Logged(errors::Status done) {
  if (!done) log_.Bare().Infof("update special voice to exten err : {}", done.error().message());
  return done;
}

void GatewayHandlers::LogRedirectFailure(const errors::Status& redirected) {
  if (!redirected) log_.Info(redirected.error().message());
}

void GatewayHandlers::PlayAnnouncement(stclink::ReceiveBuffer buffer, std::string_view type) {
  const int delay = buffer[8];
  const int count = buffer[9] == kEndlessByte ? kEndlessCount : buffer[9];
  const std::string name = Cut(buffer, 11, buffer[10] - 3);
  // A failed update is logged; the announcement still goes out.
  (void)Logged(store_.SetAnnouncement(type));
  (void)actions_.PlaybackPacu(name, count, delay, type);
}

errors::Status GatewayHandlers::StationAnn(stclink::ReceiveBuffer buffer) {
  const int delay = buffer[9];
  const int count = buffer[10];
  const std::string name = Cut(buffer, 12, buffer[11] - 4);
  // A special value of 0 is not written: `special` keeps its value.
  if (auto updated = Logged(store_.SetAnnouncement("STN", buffer[8])); !updated) return updated;
  (void)actions_.PlaybackPacu(name, count, delay, "STN");
  return {};
}

void GatewayHandlers::SpecialAnn(stclink::ReceiveBuffer buffer) {
  PlayAnnouncement(buffer, "SPC");
}
void GatewayHandlers::EmgMsg(stclink::ReceiveBuffer buffer) {
  PlayAnnouncement(buffer, "EMG");
}
void GatewayHandlers::DcsAnn(stclink::ReceiveBuffer buffer) {
  PlayAnnouncement(buffer, "DCS");
}

void GatewayHandlers::SelfCheck(stclink::ReceiveBuffer buffer) {
  const bool play = buffer[8] == 1;
  const int delay = buffer[9];
  const int count = buffer[10];
  const std::string name = Cut(buffer, 12, buffer[11] - 4);
  (void)Logged(store_.SetAnnouncement("CHK"));
  if (play) (void)actions_.PlaybackPacu(name, count, delay, "CHK");
}

void GatewayHandlers::AnnStop(std::array<uint8_t, 4>) {
  for (std::string_view exten : store::PacuExtens) actions_.Hangup(exten);
  (void)Logged(store_.ClearAnnouncement());
}

void GatewayHandlers::AlarmHandle(stclink::AlarmBuffer fromOffset10) {
  auto at = [&](size_t frame_offset) { return fromOffset10[frame_offset - stclink::kAlarmOffset]; };
  const uint8_t which = at(18);
  const std::string target = Cut(fromOffset10, 20 - stclink::kAlarmOffset, at(19));
  switch (which) {
    case 1:
      // Each step goes ahead whatever the one before it gave.
      LogRedirectFailure(actions_.Redirect(target, "2311", "default"));
      actions_.Hangup("PACU");
      actions_.ChanSpy("PACU", target, /*whisper=*/false, /*barge=*/true);
      break;
    case 2:
      LogRedirectFailure(actions_.Redirect(target, "0300", "default"));
      break;
    case 3:
      actions_.Hangup(target);
      break;
    default:
      break;
  }
}

void GatewayHandlers::AlarmResetAll() {
  std::vector<std::string> units;
  // The numbers read before a failure, normally none, are still hung up.
  (void)Logged(store_.PaiuExtensions(units));
  for (const std::string& exten : units) actions_.Hangup(exten);
}

}  // namespace gateway::commands
