/*
 * Answers the STC commands handled here with a warning that names the command, and otherwise
 * ignores them along with their data.
 */
#include "internal/app/stc/broadcast/standin_handlers.h"

#include "pkg/lfshook/logger.h"

namespace broadcast {
namespace {

void NotBuilt(const char* command) {
  lfshook::NewLogger().Warnf("STC command {} is not built yet; ignored", command);
}

}  // namespace

// Returns success although nothing is announced, so a caller cannot learn from the status that the
// command was ignored; only the log tells.
errors::Status StandinHandlers::StationAnn(ReceiveBuffer) {
  NotBuilt("StationAnn");
  return {};
}
void StandinHandlers::SpecialAnn(ReceiveBuffer) {
  NotBuilt("SpecialAnn");
}
void StandinHandlers::EmgMsg(ReceiveBuffer) {
  NotBuilt("EmgMsg");
}
void StandinHandlers::AnnStop(std::array<uint8_t, 4>) {
  NotBuilt("AnnStop");
}
void StandinHandlers::DcsAnn(ReceiveBuffer) {
  NotBuilt("DcsAnn");
}
void StandinHandlers::SelfCheck(ReceiveBuffer) {
  NotBuilt("SelfCheck");
}
void StandinHandlers::AlarmHandle(AlarmBuffer) {
  NotBuilt("AlarmHandle");
}
void StandinHandlers::AlarmResetAll() {
  NotBuilt("AlarmResetAll");
}

}  // namespace broadcast
