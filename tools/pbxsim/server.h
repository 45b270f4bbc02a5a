// A simulated PBX manager interface: what the daemons see of an Asterisk
// AMI, over loopback. It greets, logs in (plain or by MD5 challenge) or
// refuses, filters events as the user's eventfilter lines say, answers Ping,
// Originate, Hangup (a /regex/ channel is a list), Redirect,
// CoreShowChannels, ExtensionStateList, BridgeList and BridgeInfo from its
// channels and hints, records every action, sends scripted events to every
// logged-in session, and can drop its connections or stop listening for a
// while. Tests embed it; the pbxsim program wraps it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/stream.h"
#include "pkg/tls/context.h"
#include "tools/pbxsim/action_block.h"
#include "tools/pbxsim/event_filter.h"
#include "tools/pbxsim/replies.h"

namespace pbxsim {

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 5038;  // 0 picks a free port; port() tells which
  std::string username = "admin";
  std::string secret = "s3cret";
  // Further users Login accepts, each with its secret, as other manager
  // users of the same PBX (a panel, a recording script).
  std::vector<std::pair<std::string, std::string>> also_users;
  // The PBX answers a refused login after a deliberate pause.
  std::chrono::milliseconds auth_fail_delay{1000};
  std::string actions_log;   // a file that gets every action; "" for none
  std::string login_events;  // event blocks sent to each session right after its login
  // The user's manager.conf permissions: actions it may not send (any
  // letter case; ListCommands leaves them out, sending one is denied), and
  // whether it may read events at all.
  std::vector<std::string> denied_actions;
  bool reads_events = true;
  // The user's eventfilter lines (see event_filter.h): only the events they
  // let through reach its sessions.
  std::vector<std::string> event_filters;
  // The user's read classes ("call", "agent", ...); empty for every class.
  // An event whose Privilege header names none of them is not sent.
  std::vector<std::string> read_classes;
  // PEM certificate (chain) and key: the manager interface speaks TLS, as
  // with tlsenable in manager.conf; both "" for plain TCP.
  std::string tls_cert;
  std::string tls_key;
};

// How the simulator answers one action name (in place of its usual answer).
// kEndless answers "Channels will follow" and then sends list events with
// the action's ActionID, without end, until the session closes.
struct Answer {
  enum class Kind { kDefault, kSuccess, kError, kNone, kEndless };
  Kind kind = Kind::kDefault;
  std::string message{};  // the Message header for kSuccess and kError
  std::chrono::milliseconds delay{0};
};

// A fault of sessions that stay open: the PBX stops reading its socket, or
// reads and records actions but never answers them.
enum class Stall { kNone, kReads, kAnswers };

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts accepting.
  errors::Status Start();
  void Stop();
  uint16_t port() const { return port_.load(); }

  // Answers, by action name in any letter case. `keep_delay` leaves a
  // delay set before in place.
  void SetAnswer(std::string_view action, Answer answer, bool keep_delay = false);
  void SetAnswerDelay(std::string_view action, std::chrono::milliseconds delay);
  void ResetAnswers();

  void SetChannels(std::vector<Channel> channels);
  void AddChannel(Channel channel);
  std::vector<Channel> Channels() const;
  // The dialplan's hints, for ExtensionStateList; their states follow the
  // channels (StateOf).
  void SetHints(std::vector<Hint> hints);
  void AddHint(Hint hint);

  // Sends an event ("Name: Value" lines) to every logged-in session that
  // takes events; returns how many sessions got it.
  size_t Emit(std::string_view event_text);
  // Sends bytes exactly as given to every logged-in session.
  size_t EmitRaw(std::string_view bytes);
  // Sends `count` realistic call events to every logged-in session, as fast
  // as they are read; returns when all are written.
  size_t Flood(size_t count);

  // Puts every session open now into that stall (kNone ends it); sessions
  // opened later are served as usual.
  void SetStall(Stall stall);

  // Closes every session; listening goes on.
  void Drop();
  // Closes every session and stops listening: connections are refused until
  // Up, or until `for_how_long` has passed.
  void Down(std::optional<std::chrono::milliseconds> for_how_long = std::nullopt);
  errors::Status Up();

  std::vector<ActionBlock> Actions() const;
  size_t LoggedInSessions() const;
  size_t AcceptedConnections() const;
  size_t LoginAttempts() const;
  // Waits for a condition on the counters above; false on time-out.
  bool WaitForLoggedIn(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForActions(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Session;

  errors::Status Listen();
  void AcceptLoop();
  void Serve(const std::shared_ptr<Session>& session);
  void Handle(Session& session, const ActionBlock& action);
  void HandleLogin(Session& session, const ActionBlock& action, const std::string& id);
  bool Builtin(Session& session, const std::string& name, const ActionBlock& action,
               const std::string& id);
  void Hangup(Session& session, const std::string& channel, const std::string& id);
  // Starts the endless list of one action on a task of the session's own.
  void StartEndlessList(Session& session, const std::string& id);
  void Record(const ActionBlock& action);
  Answer AnswerFor(const std::string& name) const;
  // Sleeps unless the session closes first; false when it did.
  bool Pause(Session& session, std::chrono::milliseconds how_long);
  std::vector<std::shared_ptr<Session>> LiveSessions(bool logged_in_only) const;
  void CloseSessions();
  void ReapFinished();

  const Options options_;
  EventFilter filter_;   // made by Start, before any session
  tls::ContextPtr tls_;  // made by Start when TLS is on
  // The accepted socket as the session's stream: plain, or TLS with its
  // handshake left to the session's task.
  std::unique_ptr<netx::Stream> StreamFor(netx::Fd fd) const;
  std::atomic<uint16_t> port_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool listening_ = false;
  bool want_down_ = false;
  bool want_up_ = false;
  std::optional<std::chrono::steady_clock::time_point> up_at_;
  int listen_fd_ = -1;
  netx::Wakeup wake_;  // ends the accept loop's wait
  std::thread accept_thread_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::map<std::string, Answer> answers_;  // lower-case action name
  std::vector<Channel> channels_;
  std::vector<Hint> hints_;
  std::vector<ActionBlock> actions_;
  size_t accepted_ = 0;
  size_t login_attempts_ = 0;
  std::mutex log_mu_;  // the actions log file
};

}  // namespace pbxsim
