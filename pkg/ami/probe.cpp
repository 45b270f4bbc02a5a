/*
 * Every read goes through Fill, which moves received bytes into the parser; Greeting and
 * NextMessage drain the parser before asking Fill for more. Send and NextEvent both sit on
 * NextMessage and share the queue of kept events. A non-empty lost_ ends the conversation: Fill
 * and Send then fail at once with that text. A read that times out leaves lost_ empty, so a later
 * call can go on from the bytes already buffered.
 */
#include "pkg/ami/probe.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/ami/action_wire.h"
#include "pkg/ami/dial.h"

namespace ami {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Probe::Probe(std::unique_ptr<netx::Stream> stream)
    : stream_(std::move(stream)), parser_(std::make_unique<Parser>()) {}

errors::Result<Probe> Probe::Dial(const std::string& host, const std::string& port,
                                  netx::Deadline deadline, const tls::ClientContext* tls) {
  const netx::Wakeup never;  // nothing ends the dial early but its deadline
  // Negative once the deadline has passed: 5 ms late gives -5, which the dial gets as 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::optional<tls::PeerCertificate> peer;
  auto stream = DialStream(host, port, tls, std::max(left, std::chrono::milliseconds(0)), never,
                           [&](const tls::PeerCertificate& shown) { peer = shown; });
  if (!stream) return errors::Fail(stream.error());
  Probe probe(std::move(*stream));
  probe.peer_ = std::move(peer);
  return probe;
}

errors::Status Probe::Fill(netx::Deadline deadline) {
  if (!lost_.empty()) return errors::Fail(lost_);
  // A peer that never pauses keeps the socket readable: the deadline is
  // looked at before every read, not only when a wait ends.
  if (Clock::now() >= deadline) return errors::Fail(errors::Code::kTimeout, "no answer in time");
  auto n = stream_->ReadWithin(parser_->Space(), deadline);
  if (!n && n.error().code() == errors::Code::kTimeout) {
    return errors::Fail(errors::Code::kTimeout, "no answer in time");
  }
  if (n && *n > 0) {
    parser_->Commit(*n);
    return {};
  }
  lost_ = n ? "the PBX closed the connection" : n.error().message();
  return errors::Fail(lost_);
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
    // A message already buffered is returned even past the deadline, since only Fill looks at the
    // clock.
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

// Counts every event but drops the newest when the queue is full: six in a row leave events_seen_
// at 6 and the first four queued.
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
  if (auto sent = stream_->Write(bytes, deadline, "action"); !sent) {
    // Unlike a read, a write that times out is final too, as part of the action may already be
    // out.
    lost_ = sent.error().message();
    return errors::Fail(lost_);
  }
  for (;;) {
    auto message = NextMessage(deadline);
    if (!message) return errors::Fail(message.error());
    if (message->Has("Response") && message->Get("ActionID") == id) return std::move(*message);
    // Anything else is dropped, such as a late response to an earlier Send that timed out, whose
    // ActionID differs.
    if (message->Has("Event")) Keep(std::move(*message));
  }
}

errors::Result<Message> Probe::NextEvent(netx::Deadline deadline) {
  // Kept events were already counted by Keep, and can still be taken after the conversation is
  // lost.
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
