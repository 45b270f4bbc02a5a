#include "pkg/net/link.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pkg/net/tcp.h"
#include "pkg/threads/name.h"

namespace netx {

Link::Link(Fd fd, LinkSettings settings)
    : fd_(std::move(fd)),
      name_(fmt::format("tcp {}->{}", LocalAddress(fd_.get()), PeerAddress(fd_.get()))),
      settings_(std::move(settings)),
      queue_(settings_.send_queue_bytes) {
  if (settings_.start_writer) {
    std::lock_guard lock(queue_mu_);
    writer_running_ = true;
    writer_ = std::jthread([this](std::stop_token stop) { WriterLoop(stop); });
  }
}

Link::~Link() {
  std::jthread writer;
  {
    std::lock_guard lock(queue_mu_);
    writer = std::move(writer_);
  }
  if (!writer.joinable()) return;
  writer.request_stop();  // wakes it if it waits for a frame
  if (writer.get_id() == std::this_thread::get_id()) {
    writer.detach();  // the last owner let go inside a failure report
    return;
  }
  Close();
  writer.join();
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
  std::lock_guard lock(write_mu_);
  if (closed_) return errors::Fail(ClosedError("write"));
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto sent = SendAll(fd_.get(), text, deadline, name_);
  if (!sent && closed_) return errors::Fail(ClosedError("write"));
  return sent;
}

errors::Result<uint64_t> Link::Send(std::vector<uint8_t> frame,
                                    std::shared_ptr<const SendFailed> on_failure) {
  std::unique_lock lock(queue_mu_);
  if (closed_) return errors::Fail(ClosedError("write"));
  if (broken_ && !writer_running_) {
    lock.unlock();
    // A broken socket fails at once; a deadline of now makes sure of it.
    if (auto sent = WriteWith(frame, std::chrono::steady_clock::now()); !sent) {
      return errors::Fail(sent.error());
    }
    return 0;
  }
  if (!queue_.Push({std::move(frame), std::move(on_failure)})) return 0;
  const uint64_t ticket = ++queued_;
  if (!writer_running_ && !writer_.joinable()) {
    writer_running_ = true;
    writer_ = std::jthread([this](std::stop_token stop) { WriterLoop(stop); });
  }
  lock.unlock();
  queue_cv_.notify_one();
  return ticket;
}

bool Link::Pending(uint64_t ticket) const {
  std::lock_guard lock(queue_mu_);
  return ticket > written_;
}

SendQueueStats Link::QueueStats() const {
  std::lock_guard lock(queue_mu_);
  return {queue_.frames(), queue_.charged_bytes(), queue_.peak_bytes(), queue_.dropped_total()};
}

void Link::WriterLoop(std::stop_token stop) {
  threads::NameThisThread(settings_.writer_name);
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    if (stop.stop_requested()) break;
    if (queue_.empty()) break;  // closed: no frame can come any more
    QueuedFrame frame = *queue_.Pop();
    lock.unlock();
    errors::Status sent = Write(frame.bytes);
    lock.lock();
    ++written_;
    if (!sent) broken_ = true;
    const size_t dropped = queue_.empty() || broken_ ? queue_.TakeDropped() : 0;
    const bool done = broken_ && queue_.empty();
    // Reports run unlocked: they print, and may Send again.
    lock.unlock();
    ReportDropped(dropped);
    if (!sent && frame.on_failure) (*frame.on_failure)(sent.error());
    lock.lock();
    if (done && queue_.empty()) break;
  }
  writer_running_ = false;
}

void Link::ReportDropped(size_t dropped) {
  if (dropped == 0) return;
  settings_.out->Line(
      "send queue full:",
      fmt::format("{} frames dropped while the {} was not reading", dropped, settings_.peer_name));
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
  {
    std::lock_guard lock(queue_mu_);
    if (closed_.exchange(true)) return;
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  queue_cv_.notify_all();
}

}  // namespace netx
