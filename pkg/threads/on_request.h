// A task that runs on a thread of its own each time it is asked to: asks
// that come while it runs make it run once more afterwards, never more.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace threads {

class OnRequest {
 public:
  // `name` names the thread (NameThisThread).
  OnRequest(std::string name, std::function<void()> task);
  // Stops after the run in hand, if any, and joins the thread.
  ~OnRequest() = default;

  OnRequest(const OnRequest&) = delete;
  OnRequest& operator=(const OnRequest&) = delete;

  // Returns at once.
  void Request();

 private:
  void Run(std::stop_token stop);

  const std::function<void()> task_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool requested_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace threads
