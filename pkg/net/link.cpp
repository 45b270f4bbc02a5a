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
                                    std::shared_ptr<const SendFailed> on_failure, uint32_t key,
                                    bool* dropped) {
  if (dropped != nullptr) *dropped = false;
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
  uint64_t ticket = 0;
  const queue::Pushed pushed = queue_.Push({std::move(frame), std::move(on_failure), key}, &ticket);
  if (pushed != queue::Pushed::kQueued) loss_at_ = Clock::now();
  if (pushed == queue::Pushed::kDropped) {
    if (dropped != nullptr) *dropped = true;
    return 0;
  }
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
  return {queue_.size(), queue_.charged(), queue_.peak_charge(), queue_.dropped_total(),
          queue_.peak_size()};
}

void Link::WriterLoop(std::stop_token stop) {
  threads::NameThisThread(settings_.writer_name);
  std::unique_lock lock(queue_mu_);
  auto ready = [&] { return closed_ || !queue_.empty(); };
  for (;;) {
    if (loss_at_) {
      // A stall's losses are told once the queue has stayed empty without a
      // new loss for a while: a peer that takes a few frames now and then
      // has not come back yet.
      if (!queue_cv_.wait_until(lock, stop, *loss_at_ + settings_.losses_after, ready) &&
          !stop.stop_requested()) {
        if (Clock::now() >= *loss_at_ + settings_.losses_after) TellLosses(lock);
        continue;
      }
    } else {
      queue_cv_.wait(lock, stop, ready);
    }
    if (stop.stop_requested()) break;
    if (queue_.empty()) {  // closed: no frame can come any more
      TellLosses(lock);
      break;
    }
    uint64_t ticket = 0;
    QueuedFrame frame = *queue_.Pop(&ticket);
    lock.unlock();
    errors::Status sent = Write(frame.bytes);
    lock.lock();
    written_ = ticket;
    if (!sent) {
      broken_ = true;
      TellLosses(lock);
    }
    const bool done = broken_ && queue_.empty();
    if (!sent && frame.on_failure) {
      // Reports run unlocked: they print, and may Send again.
      lock.unlock();
      (*frame.on_failure)(sent.error());
      lock.lock();
    }
    if (done && queue_.empty()) break;
  }
  writer_running_ = false;
}

void Link::TellLosses(std::unique_lock<std::mutex>& lock) {
  loss_at_.reset();
  const queue::Losses losses = queue_.TakeLosses();
  lock.unlock();
  ReportLosses(losses);
  lock.lock();
}

void Link::ReportLosses(const queue::Losses& losses) {
  if (!losses.any()) return;
  std::string text = fmt::format("{} frames dropped while the {} was not reading", losses.dropped,
                                 settings_.peer_name);
  if (losses.superseded > 0) {
    text += fmt::format(", {} units had states skipped and each got its latest", losses.keys);
  }
  settings_.out->Line("send queue full:", text);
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
