#include "gateway/stclink/stc_session.h"

#include <optional>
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
  const auto now = stc::TickSchedule::Clock::now();
  stc::TickSchedule schedule(parts.first_at_once ? now - parts.period : now, parts.period);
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

void RunSession(const std::shared_ptr<netx::Link>& link, const RedialParts& parts, uint8_t& counter,
                const std::function<void()>& settled) {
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
    auto one_ended = [&] { return running < 2; };
    if (!ended.wait_for(lock, parts.short_lived, one_ended) && settled) {
      lock.unlock();
      settled();
      lock.lock();
    }
    ended.wait(lock, one_ended);
  }
  // Whichever ended first, the link is gone: end the other one too.
  stop->Stop();
  link->Close();
  reader.join();
  beat.join();
}

namespace {

// Tells of each break, or of a run of links that break soon after opening.
class BreakReport {
 public:
  using Clock = std::chrono::steady_clock;

  BreakReport(const RedialParts& parts, logging::EntryTemplate& log) : parts_(parts), log_(log) {}

  void Broke(const netx::Link& link, Clock::duration open_for) {
    const bool soon = open_for < parts_.short_lived;
    run_ = soon ? run_ + 1 : 0;
    if (parts_.state != nullptr) {
      parts_.state->StcLinkBroke(soon);
      parts_.state->SetStcFlapping(run_ >= kFlappingRun);
    }
    const double seconds = std::chrono::duration<double>(open_for).count();
    if (run_ < kFlappingRun) {
      log_.Warnf("STC link broken after {:.1f} s open: {}", seconds, link.name());
      return;
    }
    const auto now = Clock::now();
    if (warned_ && now - *warned_ < parts_.flap_warn_every) return;
    warned_ = now;
    log_.Warnf("STC link flapping: {} links in a row broke within {} ms of opening", run_,
               parts_.short_lived.count());
  }

  // The link has stayed open: the run of short-lived ones is over.
  void Settled() {
    run_ = 0;
    warned_.reset();
    if (parts_.state != nullptr) parts_.state->SetStcFlapping(false);
  }

 private:
  const RedialParts& parts_;
  logging::EntryTemplate& log_;
  int run_ = 0;  // links in a row that broke soon after opening
  std::optional<Clock::time_point> warned_;
};

}  // namespace

void KeepStcLinkUp(std::shared_ptr<netx::LinkSlot> slot, const RedialParts& parts,
                   logging::EntryTemplate& log, uint8_t counter) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parts.every).count();
  BreakReport breaks(parts, log);
  for (;;) {
    // The first link was dialled before this loop began, and may have been
    // open for a long time already: its age counts from its own opening.
    const std::shared_ptr<netx::Link> link = slot->Get();
    RunSession(link, parts, counter, [&] { breaks.Settled(); });
    breaks.Broke(*link, BreakReport::Clock::now() - link->opened_at());
    for (bool first = true;; first = false) {
      if (!parts.go_on()) return;
      std::this_thread::sleep_for(parts.every);
      auto link = parts.dial();
      if (link) {
        log.Infof("STC link up again: {}", (*link)->name());
        slot->Set(std::move(*link));
        if (parts.relinked) parts.relinked();
        break;
      }
      if (first)
        log.Warnf("STC link down, dialling again every {} s: {}", seconds, link.error().message());
    }
  }
}

}  // namespace gateway::stclink
