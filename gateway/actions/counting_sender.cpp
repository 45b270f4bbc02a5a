#include "gateway/actions/counting_sender.h"

namespace gateway::actions {
namespace {

// The client's error for an action whose answer did not come in time.
constexpr std::string_view kTimedOut = "wait complete response failure";

}  // namespace

errors::Result<ami::Reply> CountingSender::Send(const ami::Message& action) {
  auto reply = inner_.Send(action);
  if (!reply && reply.error().message().starts_with(kTimedOut)) state_.ActionTimedOut();
  return reply;
}

}  // namespace gateway::actions
