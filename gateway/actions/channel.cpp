#include "gateway/actions/channel.h"

#include "common/amisession/ami_client.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"

namespace action {
namespace {

bool IsFarEnd(const ami::Message& event, std::string_view extension) {
  return event.Get("Event") == "CoreShowChannel" && event.Get("ConnectedLineNum") == extension &&
         event.Get("CallerIDNum") != extension;
}

}  // namespace

errors::Result<std::string> GetChannelByExten(std::string_view extension) {
  auto& log = lfshook::NewLogger();
  log.Infof("GetChannelByExten {}", extension);
  auto reply = amiapp::SendAction(ami::Message{{"Action", "CoreShowChannels"}});
  if (!reply) {
    log.Errorf("core show channels error {}", reply.error().message());
    return errors::Fail(reply.error());
  }
  std::string channel;
  for (const ami::Message& event : reply->events) {
    log.Infof("CoreShowChannels event Data {}", ami::FormatMap(event));
    if (!IsFarEnd(event, extension)) continue;
    channel = event.Get("Channel");
    log.Infof("GetChannelByExten get channel {}", channel);
    break;
  }
  if (channel.empty()) {
    log.Errorf("not found channel {}", extension);
    return errors::Fail("not found channel");
  }
  return channel;
}

}  // namespace action
