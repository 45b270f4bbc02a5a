#include "gateway/actions/counting_sender.h"

namespace gateway::actions {
namespace {

health::ActionResult ResultOf(const errors::Result<ami::Reply>& reply) {
  if (!reply) {
    return reply.error().code() == errors::Code::kTimeout ? health::ActionResult::kTimeout
                                                          : health::ActionResult::kError;
  }
  return reply->response.Get("Response") == "Error" ? health::ActionResult::kError
                                                    : health::ActionResult::kOk;
}

}  // namespace

errors::Result<ami::Reply> CountingSender::Send(const ami::Message& action) {
  auto reply = inner_.Send(action);
  auto result = ResultOf(reply);
  if (result == health::ActionResult::kTimeout) state_.ActionTimedOut();
  state_.ActionDone(action.Get("Action"), result);
  return reply;
}

}  // namespace gateway::actions
