/*
 * Turns one playback request into an AMI Originate action: the file name is vetted first, then
 * packed with count and delay into the Variable header, and the PBX's reply decides the returned
 * status.
 */
#include <fmt/format.h>

#include <string>

#include "gateway/actions/actions.h"
#include "gateway/actions/safe_values.h"
#include "pkg/ami/message.h"

namespace gateway::actions {

errors::Status Actions::PlaybackPacu(std::string_view filename, int count, int delay,
                                     std::string_view caller_id) {
  if (RefuseUnsafe(StcText::kFileName, filename, log_)) {
    // RefuseUnsafe logs the refusal but yields only a bool, so the check runs again to fetch its
    // text.
    return errors::Fail(CheckStcText(StcText::kFileName, filename).error());
  }
  std::string variable =
      fmt::format("count={},filename={},delay={}", count, PlayedName(filename), delay);
  ami::Message action{
      {"Action", "Originate"}, {"Exten", "000"},          {"Context", "broadcast-playfile"},
      {"Priority", "1"},       {"Channel", "Local/0500"}, {"CallerID", std::string(caller_id)},
      {"Variable", variable}};
  auto reply = ami_.Send(action);
  if (!reply) return errors::Fail(reply.error());
  if (reply->response.Get("Response") == "Success") return {};
  return errors::Fail(std::string(reply->response.Get("Message")));
}

}  // namespace gateway::actions
