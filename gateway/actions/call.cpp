#include <fmt/format.h>

#include <string>

#include "gateway/actions/actions.h"
#include "gateway/actions/numbers.h"
#include "gateway/actions/safe_values.h"
#include "pkg/ami/message.h"

namespace gateway::actions {
namespace {

// Both ends of a spy call are PJSIP endpoints.
constexpr std::string_view kSpyTech = "PJSIP";

// The PBX reads a Channel enclosed in slashes as a regular expression over
// channel names: every channel of the endpoint under PJSIP or SIP. An
// extension holds only letters and digits (CheckStcText), none of which a
// regular expression reads as more than itself.
std::string ExtensionPattern(std::string_view extension) {
  return fmt::format("/^(PJ)?SIP\\/{}-.*$/", extension);
}

}  // namespace

void Actions::Hangup(std::string_view target) {
  log_.Infof("hangup extensions/channel {}", target);
  // No channel name begins with "/": a target that does would reach the PBX
  // as a regular expression over channel names and could hang up any call.
  if (target.starts_with('/')) {
    log_.Errorf("Hangup {}", fmt::format("refused channel pattern {}", target));
    return;
  }
  if (RefuseUnsafe(StcText::kTarget, target, log_)) return;
  std::string channel = actions::IsChannel(target) ? std::string(target) : ExtensionPattern(target);
  ami::Message action{{"Action", "hangup"}, {"Channel", channel}};
  log_.Infof("hangup action {}", ami::FormatMap(action));
  auto reply = ami_.Send(action);
  if (!reply) log_.Errorf("Hangup {}", reply.error().message());
}

void Actions::ChanSpy(std::string_view src, std::string_view dst, bool whisper, bool barge) {
  log_.Infof("chan spy src:{} dst:{}", src, dst);
  if (RefuseUnsafe(StcText::kTarget, src, log_) || RefuseUnsafe(StcText::kTarget, dst, log_)) {
    return;
  }
  std::string channel = fmt::format("{}/{}", kSpyTech, dst);
  std::string data = fmt::format("{}/{},q,E", kSpyTech, src);
  if (whisper) data += ",w";
  if (barge) data += ",B";
  ami::Message action{{"Action", "Originate"}, {"Application", "ChanSpy"},
                      {"Async", "true"},       {"Channel", channel},
                      {"Data", data},          {"CallerID", std::string(dst)}};
  log_.Infof("ChanSpy action {}", ami::FormatMap(action));
  auto reply = ami_.Send(action);
  if (!reply) log_.Errorf("{}", reply.error().message());
}

errors::Status Actions::Redirect(std::string_view src, std::string_view dst,
                                 std::string_view context) {
  log_.Infof("redirect src {} to dst {}", src, dst);
  if (RefuseUnsafe(StcText::kTarget, src, log_)) {
    return errors::Fail(CheckStcText(StcText::kTarget, src).error());
  }
  std::string channel;
  std::string caller_id;
  if (actions::IsChannel(src)) {
    channel = src;
    caller_id = "redirect";
  } else {
    auto found = GetChannelByExten(src);
    if (!found) {
      state_.ActionDone("Redirect", health::ActionResult::kError);
      return errors::Fail(found.error());
    }
    channel = std::move(*found);
    caller_id = src;
  }
  ami::Message action{{"Action", "Redirect"},      {"Priority", "1"},
                      {"async", "true"},           {"Channel", channel},
                      {"Exten", std::string(dst)}, {"Context", std::string(context)},
                      {"CallerID", caller_id}};
  log_.Infof("redirect {}", ami::FormatMap(action));
  auto reply = ami_.Send(action);
  ami::Message response;
  if (reply) {
    response = std::move(reply->response);
  } else {
    log_.Error(reply.error().message());
  }
  log_.Info(ami::FormatMap(response));
  if (!reply) return errors::Fail(reply.error());
  return {};
}

}  // namespace gateway::actions
