#include "gateway/actions/counting_sender.h"

namespace gateway::actions {
errors::Result<ami::Reply> CountingSender::Send(const ami::Message& action) {
  auto reply = inner_.Send(action);
  if (!reply && reply.error().code() == errors::Code::kTimeout) state_.ActionTimedOut();
  return reply;
}

}  // namespace gateway::actions
