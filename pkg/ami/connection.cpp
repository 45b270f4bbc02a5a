#include "pkg/ami/connection.h"

#include <sys/socket.h>

#include "pkg/ami/action_wire.h"

namespace ami {

Connection::Connection(Fd fd, size_t max_message_bytes)
    : fd_(std::move(fd)), parser_(max_message_bytes) {}

errors::Result<Reply> Connection::Execute(const Message& action, const std::string& action_id,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waiter = pending_.Add(action_id);
  std::string wire;
  wire.reserve(256);
  AppendAction(action, action_id, wire);
  {
    std::lock_guard lock(write_mu_);
    if (!lost()) {
      if (auto written = WriteAll(fd_.get(), wire); !written) MarkLost(written.error().message());
    }
  }
  return pending_.Wait(waiter, deadline);
}

bool Connection::MarkLost(std::string reason) {
  {
    std::lock_guard lock(reason_mu_);
    if (lost()) return false;
    loss_reason_ = std::move(reason);
    lost_.store(true, std::memory_order_release);
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  pending_.FailAll();
  return true;
}

std::string Connection::loss_reason() const {
  std::lock_guard lock(reason_mu_);
  return loss_reason_;
}

}  // namespace ami
