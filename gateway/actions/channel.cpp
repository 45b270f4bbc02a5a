#include "gateway/actions/actions.h"
#include "pkg/ami/message.h"

namespace gateway::actions {
namespace {

// For extension 2401, caller 2311 connected to 2401 matches; 2401 in both fields is its own
// channel.
bool IsFarEnd(const ami::Message& event, std::string_view extension) {
  return event.Get("Event") == "CoreShowChannel" && event.Get("ConnectedLineNum") == extension &&
         event.Get("CallerIDNum") != extension;
}

}  // namespace

errors::Result<std::string> Actions::GetChannelByExten(std::string_view extension) {
  log_.Infof("GetChannelByExten {}", extension);
  auto reply = ami_.Send(ami::Message{{"Action", "CoreShowChannels"}});
  if (!reply) {
    log_.Errorf("core show channels error {}", reply.error().message());
    return errors::Fail(reply.error());
  }
  std::string channel;
  for (const ami::Message& event : reply->events) {
    log_.Infof("CoreShowChannels event Data {}", ami::FormatMap(event));
    if (!IsFarEnd(event, extension)) continue;
    channel = event.Get("Channel");
    log_.Infof("GetChannelByExten get channel {}", channel);
    break;
  }
  // Also reached when the matching event had an empty Channel, since the loop stops there too.
  if (channel.empty()) {
    log_.Errorf("not found channel {}", extension);
    return errors::Fail("not found channel");
  }
  return channel;
}

}  // namespace gateway::actions
