/*
 * Runs the task on its own thread, with one flag, requested_, carrying requests from Request to
 * the loop in Run.
 */
#include "pkg/threads/on_request.h"

#include <utility>

#include "pkg/threads/name.h"

namespace threads {

OnRequest::OnRequest(std::string name, std::function<void()> task)
    : task_(std::move(task)), thread_([this, name = std::move(name)](std::stop_token stop) {
        NameThisThread(name);
        Run(std::move(stop));
      }) {}

void OnRequest::Request() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_one();
}

void OnRequest::Run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return requested_; });
      // A stop wins over a request still waiting.
      if (stop.stop_requested()) return;
      // Cleared before the task runs, so a request made meanwhile survives.
      requested_ = false;
    }
    task_();
  }
}

}  // namespace threads
