#include "gateway/commands/handlers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/stc/frame.h"
#include "gateway/actions/call.h"
#include "gateway/actions/playback.h"
#include "gateway/store/db_instance.h"
#include "gateway/store/extension_row.h"
#include "pkg/log/logger.h"

namespace broadcast {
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
  return stc::data::SubstrByRune(rest, std::max(chars, 0));
}

// The line of every failed statement here, the query of AlarmResetAll
// included; on the bare logger, without appname.
void LogStoreFailure(const errors::Error& error) {
  lfshook::NewLogger().Bare().Infof("update special voice to exten err : {}", error.message());
}

// One statement over the PACU rows: with no columns named only the record's
// non-empty fields are written, with columns exactly those.
errors::Status UpdatePacu(const model::Extension& row, const sqlx::Columns& columns = {}) {
  errors::Status done;
  if (mysql::dbEngine == nullptr) {
    done = errors::Fail("database not opened");
  } else if (auto updated = mysql::dbEngine->UpdateIn(row, "exten", PacuExtens, columns);
             !updated) {
    done = errors::Fail(updated.error());
  }
  if (!done) LogStoreFailure(done.error());
  return done;
}

model::Extension WithPaType(std::string_view type) {
  model::Extension row;
  row.PaType = std::string(type);
  return row;
}

// SpecialAnn, EmgMsg and DcsAnn differ only in their type.
void PlayAnnouncement(ReceiveBuffer buffer, std::string_view type) {
  const int delay = buffer[8];
  const int count = buffer[9] == kEndlessByte ? kEndlessCount : buffer[9];
  const std::string name = Cut(buffer, 11, buffer[10] - 3);
  // A failed update is logged; the announcement still goes out.
  (void)UpdatePacu(WithPaType(type));
  (void)action::PlaybackPacu(name, count, delay, type);
}

void LogRedirectFailure(const errors::Status& redirected) {
  if (!redirected) lfshook::NewLogger().Info(redirected.error().message());
}

}  // namespace

errors::Status StationAnn(ReceiveBuffer buffer) {
  const int delay = buffer[9];
  const int count = buffer[10];
  const std::string name = Cut(buffer, 12, buffer[11] - 4);
  model::Extension row = WithPaType("STN");
  row.Special = buffer[8];  // 0 is not written: `special` keeps its value
  if (auto updated = UpdatePacu(row); !updated) return updated;
  (void)action::PlaybackPacu(name, count, delay, "STN");
  return {};
}

void SpecialAnn(ReceiveBuffer buffer) {
  PlayAnnouncement(buffer, "SPC");
}
void EmgMsg(ReceiveBuffer buffer) {
  PlayAnnouncement(buffer, "EMG");
}
void DcsAnn(ReceiveBuffer buffer) {
  PlayAnnouncement(buffer, "DCS");
}

void SelfCheck(ReceiveBuffer buffer) {
  const bool play = buffer[8] == 1;
  const int delay = buffer[9];
  const int count = buffer[10];
  const std::string name = Cut(buffer, 12, buffer[11] - 4);
  (void)UpdatePacu(WithPaType("CHK"));
  if (play) (void)action::PlaybackPacu(name, count, delay, "CHK");
}

void AnnStop(std::array<uint8_t, 4>) {
  for (std::string_view exten : PacuExtens) action::Hangup(exten);
  // Named, so that the empty text is written.
  (void)UpdatePacu(WithPaType(""), {"patype"});
}

void AlarmHandle(AlarmBuffer fromOffset10) {
  auto at = [&](size_t frame_offset) { return fromOffset10[frame_offset - kAlarmOffset]; };
  const uint8_t which = at(18);
  const std::string target = Cut(fromOffset10, 20 - kAlarmOffset, at(19));
  switch (which) {
    case 1:
      // Each step goes ahead whatever the one before it gave.
      LogRedirectFailure(action::Redirect(target, "2311", "default"));
      action::Hangup("PACU");
      action::ChanSpy("PACU", target, /*whisper=*/false, /*barge=*/true);
      break;
    case 2:
      LogRedirectFailure(action::Redirect(target, "0300", "default"));
      break;
    case 3:
      action::Hangup(target);
      break;
    default:
      break;
  }
}

void AlarmResetAll() {
  std::vector<model::Extension> rows;
  errors::Status found = mysql::dbEngine == nullptr
                             ? errors::Status(errors::Fail("database not opened"))
                             : mysql::dbEngine->Find(rows, "exttype = ?", {"PAIU"});
  // The rows read before a failure, normally none, are still hung up.
  if (!found) LogStoreFailure(found.error());
  for (const model::Extension& row : rows) action::Hangup(row.Extension);
}

errors::Status GatewayHandlers::StationAnn(ReceiveBuffer buffer) {
  return broadcast::StationAnn(buffer);
}
void GatewayHandlers::SpecialAnn(ReceiveBuffer buffer) {
  broadcast::SpecialAnn(buffer);
}
void GatewayHandlers::EmgMsg(ReceiveBuffer buffer) {
  broadcast::EmgMsg(buffer);
}
void GatewayHandlers::AnnStop(std::array<uint8_t, 4> bytes8to11) {
  broadcast::AnnStop(bytes8to11);
}
void GatewayHandlers::DcsAnn(ReceiveBuffer buffer) {
  broadcast::DcsAnn(buffer);
}
void GatewayHandlers::SelfCheck(ReceiveBuffer buffer) {
  broadcast::SelfCheck(buffer);
}
void GatewayHandlers::AlarmHandle(AlarmBuffer fromOffset10) {
  broadcast::AlarmHandle(fromOffset10);
}
void GatewayHandlers::AlarmResetAll() {
  broadcast::AlarmResetAll();
}

}  // namespace broadcast
