// The PBX simulator's replay mode: a manager interface that answers each
// action as a recorded PBX answered the action of that name and place in
// order (the first Originate with the first recorded answer to an
// Originate, and so on), with the asker's ActionID put in, and that sends
// events and drops connections when told. Whoever replays decides when;
// this side only serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "tools/pbxsim/replies.h"

namespace pbxsim {

struct ReplayScript {
  std::string greeting = std::string(kGreeting);
  // By action name in lower case: the recorded answers in order, each the
  // response and any events that went with it; their ActionID headers get
  // the asker's ActionID.
  std::map<std::string, std::vector<std::vector<Headers>>> answers;
  // The events each session got right after its login, by login in order;
  // the last list serves every later login.
  std::vector<std::vector<Headers>> login_events;
};

class ReplayServer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    Clock::time_point at;
    int session = 0;                 // 1, 2, ... in order of acceptance
    std::vector<std::string> lines;  // as received, Secret masked
  };

  ReplayServer(std::string address, uint16_t port, ReplayScript script);
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  errors::Status Start();
  void Stop();

  // Sends an event to every logged-in session; how many got it.
  size_t Emit(const Headers& event);
  // Closes every session; listening goes on.
  void Drop();

  // Logins answered with Success so far.
  size_t Logins() const;
  bool WaitForLogins(size_t n, Clock::time_point deadline) const;
  // When the latest login's answer was written (the epoch before any).
  Clock::time_point LastLogin() const;
  std::vector<Received> Actions() const;
  // What it wrote to each session on its own account (greeting, answers,
  // login events), as wire text, in order.
  struct Sent {
    Clock::time_point at;
    int session = 0;
    std::string text;
  };
  std::vector<Sent> Answers() const;

 private:
  struct Session;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Session>& session);
  void Answer(Session& session, const std::vector<std::string>& lines);
  bool Send(Session& session, const std::string& bytes);

  const std::string address_;
  const uint16_t port_;
  const ReplayScript script_;
  netx::Fd listener_;
  netx::Wakeup stop_;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  std::map<std::string, size_t> used_;  // answers taken, by action name
  std::vector<Received> received_;
  std::vector<Sent> sent_;
  size_t logins_ = 0;
  Clock::time_point last_login_{};
  int accepted_ = 0;
};

}  // namespace pbxsim
