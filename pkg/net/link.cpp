#include "pkg/net/link.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pkg/net/tcp.h"

namespace netx {

Link::Link(Fd fd, LinkSettings settings)
    : fd_(std::move(fd)),
      name_(fmt::format("tcp {}->{}", LocalAddress(fd_.get()), PeerAddress(fd_.get()))),
      settings_(std::move(settings)),
      sender_(std::make_unique<FrameWorker>(
          [this](QueuedFrame& frame) { return WriteQueued(frame); }, settings_.on_losses,
          queue::WorkerSettings{.max_charge = settings_.send_queue_bytes,
                                .max_wait = settings_.max_wait,
                                .losses_after = settings_.losses_after,
                                .thread_name = settings_.writer_name,
                                .start_now = settings_.start_writer})) {}

Link::~Link() {
  // Frames still queued are dropped unreported; a writer blocked on the
  // peer is woken, so that it can be joined.
  if (!sender_->running()) return;
  sender_->Stop();
  Close();
}

errors::Error Link::ClosedError(std::string_view op) const {
  return errors::Error(fmt::format("{} {}: use of closed network connection", op, name_),
                       errors::Code::kClosed);
}

errors::Status Link::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

errors::Status Link::Write(std::span<const uint8_t> bytes) {
  return WriteWith(bytes, Deadline::max());
}

errors::Status Link::WriteWith(std::span<const uint8_t> bytes, Deadline deadline) {
  threads::MutexLock lock(write_mu_);
  if (closed_) return errors::Fail(ClosedError("write"));
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto sent = SendAll(fd_.get(), text, deadline, name_);
  if (!sent && closed_) return errors::Fail(ClosedError("write"));
  return sent;
}

errors::Result<uint64_t> Link::Send(std::vector<uint8_t> frame,
                                    std::shared_ptr<const SendFailed> on_failure, uint32_t key,
                                    bool* dropped) {
  if (dropped != nullptr) *dropped = false;
  if (closed_) return errors::Fail(ClosedError("write"));
  QueuedFrame queued{std::move(frame), std::move(on_failure), key};
  uint64_t ticket = 0;
  const std::optional<queue::Pushed> pushed = sender_->Push(std::move(queued), &ticket);
  if (!pushed) {
    // Broken, and the writer has ended: a broken socket fails at once; a
    // deadline of now makes sure of it.
    if (auto sent = WriteWith(queued.bytes, std::chrono::steady_clock::now()); !sent) {
      return errors::Fail(sent.error());
    }
    return 0;
  }
  if (*pushed == queue::Pushed::kDropped) {
    if (dropped != nullptr) *dropped = true;
    return 0;
  }
  return ticket;
}

bool Link::Pending(uint64_t ticket) const {
  return sender_->Pending(ticket);
}

SendQueueStats Link::QueueStats() const {
  const queue::WorkerStats stats = sender_->stats();
  return {stats.waiting, stats.charged, stats.peak_charge, stats.dropped_total, stats.peak_size};
}

queue::Done Link::WriteQueued(QueuedFrame& frame) {
  errors::Status sent = Write(frame.bytes);
  if (sent) return queue::Done::kDone;
  // The stall's losses are told before the failure that ends it.
  sender_->FlushLosses();
  if (frame.on_failure) (*frame.on_failure)(sent.error());
  return queue::Done::kBroken;
}

errors::Result<size_t> Link::Read(std::span<uint8_t> buffer) {
  if (closed_) return errors::Fail(ClosedError("read"));
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // A Close from another thread wakes the read with an end of stream; say
    // that it was our own close rather than the peer's.
    if (closed_) return errors::Fail(ClosedError("read"));
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return errors::Fail(errors::Code::kClosed, "EOF");
    if (errno == EINTR) continue;
    return errors::Fail(errors::Error::FromErrno("read", name_, errno));
  }
}

void Link::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  sender_->Finish();
}

}  // namespace netx
