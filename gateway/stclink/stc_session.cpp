#include "gateway/stclink/stc_session.h"

#include <thread>

#include "common/stc/tick_schedule.h"
#include "pkg/threads/name.h"

namespace gateway::stclink {

void BeatStop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool BeatStop::SleepUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, when, [&] { return stopped_; });
}

namespace {

// How one heartbeat learns of its own failed write, whichever thread meets
// it: the line is printed once and the loop ends.
// A queued beat may fail after the loop has ended: then it says nothing.
struct BeatFailure {
  BeatFailure(std::shared_ptr<netx::LineOut> o, std::shared_ptr<BeatStop> s)
      : out(std::move(o)), stop(std::move(s)) {}

  void Report(const errors::Error& error) {
    if (!End()) return;
    out->Line("send heartbeat err:", error.message());
    stop->Stop();
  }
  // True for the first caller only.
  bool End() {
    std::lock_guard lock(mu);
    return !std::exchange(ended, true);
  }

  const std::shared_ptr<netx::LineOut> out;
  const std::shared_ptr<BeatStop> stop;
  std::mutex mu;
  bool ended = false;
};

}  // namespace

void QueuedHeartbeat(netx::Link& link, const HeartbeatParts& parts, uint8_t& counter,
                     const std::shared_ptr<BeatStop>& stop) {
  auto failure = std::make_shared<BeatFailure>(parts.out, stop);
  auto on_failure = std::make_shared<const netx::SendFailed>(
      [failure](const errors::Error& error) { failure->Report(error); });
  stc::TickSchedule schedule(stc::TickSchedule::Clock::now(), parts.period);
  uint64_t last = 0;  // the ticket of the last beat sent
  for (;;) {
    if (stop->SleepUntil(schedule.next())) {
      failure->End();  // stopped, or failed on the writer thread
      return;
    }
    // While the STC has not taken the last beat, ticks are dropped and the
    // counter stays, as when the beat itself waited in its write.
    if (last == 0 || !link.Pending(last)) {
      ++counter;
      auto sent = link.Send(parts.frame(counter), on_failure);
      if (!sent) {
        failure->Report(sent.error());
        return;
      }
      last = *sent;
    }
    schedule.Advance(stc::TickSchedule::Clock::now());
  }
}

void RunSession(const std::shared_ptr<netx::Link>& link, const RedialParts& parts,
                uint8_t& counter) {
  auto stop = std::make_shared<BeatStop>();
  std::mutex mu;
  std::condition_variable ended;
  int running = 2;
  auto done = [&] {
    std::lock_guard lock(mu);
    --running;
    ended.notify_all();
  };
  std::thread reader([&] {
    threads::NameThisThread("stc-reader");
    parts.read(link);
    done();
  });
  std::thread beat([&] {
    threads::NameThisThread("heartbeat");
    QueuedHeartbeat(*link, parts.heartbeat, counter, stop);
    done();
  });
  {
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return running < 2; });
  }
  // Whichever ended first, the link is gone: end the other one too.
  stop->Stop();
  link->Close();
  reader.join();
  beat.join();
}

void KeepStcLinkUp(std::shared_ptr<netx::LinkSlot> slot, const RedialParts& parts,
                   logging::EntryTemplate& log, uint8_t counter) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parts.every).count();
  for (;;) {
    RunSession(slot->Get(), parts, counter);
    for (bool first = true;; first = false) {
      if (!parts.go_on()) return;
      std::this_thread::sleep_for(parts.every);
      auto link = parts.dial();
      if (link) {
        log.Infof("STC link up again: {}", (*link)->name());
        slot->Set(std::move(*link));
        break;
      }
      if (first)
        log.Warnf("STC link down, dialling again every {} s: {}", seconds, link.error().message());
    }
  }
}

}  // namespace gateway::stclink
