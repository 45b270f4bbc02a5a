#include <fmt/format.h>

#include <string>

#include "gateway/actions/actions.h"
#include "gateway/actions/safe_values.h"
#include "pkg/ami/message.h"

namespace gateway::actions {
namespace {

// Every occurrence, left to right, without rescanning what is left.
std::string WithoutWav(std::string_view name) {
  constexpr std::string_view kWav = ".wav";
  std::string out;
  out.reserve(name.size());
  size_t from = 0;
  for (size_t at = name.find(kWav); at != std::string_view::npos; at = name.find(kWav, from)) {
    out.append(name.substr(from, at - from));
    from = at + kWav.size();
  }
  out.append(name.substr(from));
  return out;
}

}  // namespace

errors::Status Actions::PlaybackPacu(std::string_view filename, int count, int delay,
                                     std::string_view caller_id) {
  if (RefuseUnsafe(StcText::kFileName, filename, log_)) {
    return errors::Fail(CheckStcText(StcText::kFileName, filename).error());
  }
  std::string variable =
      fmt::format("count={},filename={},delay={}", count, WithoutWav(filename), delay);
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
