#include "pkg/ami/probe.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/ami/action_wire.h"
#include "pkg/net/tcp.h"

namespace ami {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Probe::Probe(netx::Fd fd) : fd_(std::move(fd)), parser_(std::make_unique<Parser>()) {}

errors::Result<Probe> Probe::Dial(const std::string& host, const std::string& port,
                                  netx::Deadline deadline) {
  const netx::Wakeup never;  // nothing ends the dial early but its deadline
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto fd = netx::DialTcpWithin(host, port, std::max(left, std::chrono::milliseconds(0)), never);
  if (!fd) return errors::Fail(fd.error());
  return Probe(std::move(*fd));
}

errors::Status Probe::Fill(netx::Deadline deadline) {
  if (!lost_.empty()) return errors::Fail(lost_);
  // A peer that never pauses keeps the socket readable: the deadline is
  // looked at before every read, not only when a wait ends.
  if (Clock::now() >= deadline) return errors::Fail(errors::Code::kTimeout, "no answer in time");
  if (auto ready = netx::WaitReadable(fd_.get(), deadline); !ready) {
    if (ready.error().code() == errors::Code::kTimeout) {
      return errors::Fail(errors::Code::kTimeout, "no answer in time");
    }
    return errors::Fail(ready.error());
  }
  std::span<char> room = parser_->Space();
  for (;;) {
    ssize_t n = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      parser_->Commit(static_cast<size_t>(n));
      return {};
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    lost_ = n == 0 ? "the PBX closed the connection"
                   : errors::Error::FromErrno("read", "", errno).message();
    return errors::Fail(lost_);
  }
}

errors::Result<std::string> Probe::Greeting(netx::Deadline deadline) {
  std::string line;
  for (;;) {
    auto got = parser_->NextLine(line);
    if (!got) {
      lost_ = "the first line runs past " + std::to_string(parser_->max_message_bytes()) +
              " bytes without a line end";
      return errors::Fail(lost_);
    }
    if (*got) return line;
    if (auto filled = Fill(deadline); !filled) return errors::Fail(filled.error());
  }
}

errors::Result<Message> Probe::NextMessage(netx::Deadline deadline) {
  Message message;
  for (;;) {
    auto got = parser_->Next(message);
    if (!got) {
      lost_ = "the PBX sent a message of more than " +
              std::to_string(parser_->max_message_bytes()) + " bytes";
      return errors::Fail(lost_);
    }
    if (*got) return message;
    if (auto filled = Fill(deadline); !filled) return errors::Fail(filled.error());
  }
}

void Probe::Keep(Message event) {
  ++events_seen_;
  if (events_.size() < kKeptEvents) events_.push_back(std::move(event));
}

errors::Result<Message> Probe::Send(const Message& action, netx::Deadline deadline) {
  if (!lost_.empty()) return errors::Fail(lost_);
  if (auto checked = CheckAction(action); !checked) return errors::Fail(checked.error());
  const std::string id = NewActionID();
  std::string bytes;
  AppendAction(action, id, bytes);
  if (auto sent = netx::SendAll(fd_.get(), bytes, deadline, "action"); !sent) {
    lost_ = sent.error().message();
    return errors::Fail(lost_);
  }
  for (;;) {
    auto message = NextMessage(deadline);
    if (!message) return errors::Fail(message.error());
    if (message->Has("Response") && message->Get("ActionID") == id) return std::move(*message);
    if (message->Has("Event")) Keep(std::move(*message));
  }
}

errors::Result<Message> Probe::NextEvent(netx::Deadline deadline) {
  if (!events_.empty()) {
    Message event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  for (;;) {
    auto message = NextMessage(deadline);
    if (!message) return errors::Fail(message.error());
    if (message->Has("Event")) {
      ++events_seen_;
      return std::move(*message);
    }
  }
}

}  // namespace ami
