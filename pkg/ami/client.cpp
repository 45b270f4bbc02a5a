#include "pkg/ami/client.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pkg/ami/action_wire.h"
#include "pkg/ami/connection.h"
#include "pkg/ami/dial.h"
#include "pkg/ami/login.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/tcp.h"
#include "pkg/threads/name.h"

namespace ami {
namespace {

// A message as log lines show it, cut short: it may be up to the size limit.
std::string Abridged(const Message& message) {
  constexpr size_t kMax = 300;
  std::string text = FormatMap(message);
  if (text.size() > kMax) text.replace(kMax, std::string::npos, "...");
  return text;
}

}  // namespace

std::string_view ConnectStatusText(int status) {
  switch (status) {
    case kConnectOK:
      return "Connect OK";
    case kPasswordError:
      return "Password Error";
    case kNetworkError:
      return "Network Error";
    case kNetworkDisconnect:
      return "Network Disconnect Error";
    default:
      return "Unknown Error";
  }
}

class Client::Impl : private ReadSink {
 public:
  Impl(Settings settings, logging::EntryTemplate& log)
      : settings_(std::move(settings)), log_(log), where_(settings_.host + ":" + settings_.port) {}

  // The connection task goes first: task_ stops it and joins it.
  ~Impl() = default;

  void OnEvent(EventListener listener);
  void OnConnect(ConnectListener listener);
  void Connect();
  errors::Result<Reply> Send(const Message& action);
  bool Connected() const;

 private:
  using EventListeners = std::vector<EventListener>;
  using ConnectListeners = std::vector<ConnectListener>;
  // How a connection attempt ended: try again after the retry delay, or
  // never again (refused login, or the client is stopping).
  enum class Next { kRetry, kGiveUp };

  std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::now() + settings_.action_timeout;
  }

  // The connection task: attempts, reports and retry delays, until `stop`.
  void Run(std::stop_token stop);
  // What a stop does to the connection task's waits.
  void Interrupt();
  Next Attempt(bool first, const std::stop_token& stop);
  errors::Result<std::string> ReadGreeting(Connection& conn);
  // Logs in, then keeps the session alive until it is lost or `stop`.
  Next LogIn(const std::shared_ptr<Connection>& conn, const std::stop_token& stop);
  void KeepAlive(const std::shared_ptr<Connection>& conn, const std::stop_token& stop);
  // Sleeps until the deadline; true as soon as `conn` is lost (when given)
  // or the client stops.
  bool WaitLostOrStop(const Connection* conn, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& stop);
  // Asks the connection task for a keep-alive Ping now: an action went
  // unanswered, and only a PBX that still answers keeps the connection.
  void RequestProbe(const std::shared_ptr<Connection>& conn);
  // What goes ahead of every send: the check, and the connection to use.
  errors::Result<std::shared_ptr<Connection>> Prepare(const Message& action);
  // Logs a failed action and asks for the probe an unanswered one calls for
  // (none when `conn` is gone).
  void Failed(const std::shared_ptr<Connection>& conn, std::string_view action,
              const errors::Error& error);
  void SetPublished(std::shared_ptr<Connection> conn);

  // The event task of one connection: reads, pairs answers, reports events.
  void ReadLoop(const std::shared_ptr<Connection>& conn);
  void OnOther(Message& message) override;
  void OnUnclaimed(std::string_view action_id) override;
  void OnSkippedLines(size_t count) override;
  void RaiseEvent(Message& event);
  template <typename Listener, typename Value>
  void CallListener(const Listener& listener, Value& value);

  void Report(int status);

  const Settings settings_;
  logging::EntryTemplate& log_;
  const std::string where_;

  // Lists are replaced whole under the lock, never changed in place, so a
  // task may call the list it took while another listener subscribes.
  mutable std::mutex listeners_mu_;
  std::shared_ptr<const EventListeners> event_listeners_all_;
  std::shared_ptr<const ConnectListeners> connect_listeners_;
  std::atomic<uint64_t> listeners_version_{0};
  // The event task's copy of the event listeners, refreshed when the
  // version moves: a lock per event would cost more than the parse.
  std::shared_ptr<const EventListeners> event_listeners_;
  uint64_t event_listeners_version_ = ~uint64_t{0};

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // waits end on a stop too
  bool started_ = false;
  std::shared_ptr<Connection> open_;       // the connection being set up or in use
  std::shared_ptr<Connection> published_;  // logged in: Send uses it
  bool probe_wanted_ = false;              // for published_
  netx::Wakeup wakeup_;                    // ends a connect or the greeting's wait on a stop
  // Last: destroyed first, it stops the connection task and joins it while
  // everything that task uses is still there.
  std::jthread task_;
};

namespace {

// A copy of `list` with `listener` appended.
template <typename Listener>
std::shared_ptr<const std::vector<Listener>> Appended(
    const std::shared_ptr<const std::vector<Listener>>& list, Listener listener) {
  auto next = list ? std::make_shared<std::vector<Listener>>(*list)
                   : std::make_shared<std::vector<Listener>>();
  next->push_back(std::move(listener));
  return next;
}

}  // namespace

void Client::Impl::OnEvent(EventListener listener) {
  std::lock_guard lock(listeners_mu_);
  event_listeners_all_ = Appended(event_listeners_all_, std::move(listener));
  listeners_version_.fetch_add(1, std::memory_order_release);
}

void Client::Impl::OnConnect(ConnectListener listener) {
  std::lock_guard lock(listeners_mu_);
  connect_listeners_ = Appended(connect_listeners_, std::move(listener));
}

void Client::Impl::Connect() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  task_ = std::jthread([this](std::stop_token stop) {
    threads::NameThisThread("ami-connect");
    Run(std::move(stop));
  });
}

void Client::Impl::Interrupt() {
  wakeup_.Signal();
  std::shared_ptr<Connection> open;
  {
    std::lock_guard lock(mu_);
    open = open_;
  }
  // Ends the event task, and with it every wait on the connection.
  if (open) open->MarkLost("client stopped");
}

bool Client::Impl::Connected() const {
  std::lock_guard lock(mu_);
  return published_ && !published_->lost();
}

void Client::Impl::SetPublished(std::shared_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  published_ = std::move(conn);
  probe_wanted_ = false;
}

void Client::Impl::RequestProbe(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(mu_);
    if (published_ != conn || conn->lost()) return;
    probe_wanted_ = true;
  }
  cv_.notify_all();
}

errors::Result<std::shared_ptr<Connection>> Client::Impl::Prepare(const Message& action) {
  if (auto safe = CheckAction(action); !safe) {
    log_.Warnf("AMI {}", safe.error().message());
    return errors::Fail(safe.error());
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = published_;
  }
  if (!conn || conn->lost()) return errors::Fail("not connected to asterisk");
  return conn;
}

void Client::Impl::Failed(const std::shared_ptr<Connection>& conn, std::string_view action,
                          const errors::Error& error) {
  log_.Warnf("AMI action {} failed: {}", action, error.message());
  if (conn && !conn->lost() && error.code() == errors::Code::kTimeout) RequestProbe(conn);
}

errors::Result<Reply> Client::Impl::Send(const Message& action) {
  // The promise runs from the call: checking and encoding a large action
  // count against it too.
  const auto deadline = std::chrono::steady_clock::now() + settings_.action_timeout;
  auto conn = Prepare(action);
  if (!conn) return errors::Fail(conn.error());
  auto reply = (*conn)->Execute(action, NewActionID(), deadline);
  if (!reply) Failed(*conn, action.Get("Action"), reply.error());
  return reply;
}

void Client::Impl::Report(int status) {
  std::shared_ptr<const ConnectListeners> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    listeners = connect_listeners_;
  }
  if (!listeners) return;
  for (const auto& listener : *listeners) CallListener(listener, status);
}

bool Client::Impl::WaitLostOrStop(const Connection* conn,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, stop, deadline, [&] { return conn && conn->lost(); }) ||
         stop.stop_requested();
}

void Client::Impl::Run(std::stop_token stop) {
  std::stop_callback interrupt(stop, [this] { Interrupt(); });
  for (bool first = true;; first = false) {
    if (Attempt(first, stop) == Next::kGiveUp) return;
    auto retry_at = std::chrono::steady_clock::now() + settings_.retry_delay;
    if (WaitLostOrStop(nullptr, retry_at, stop)) return;
  }
}

Client::Impl::Next Client::Impl::Attempt(bool first, const std::stop_token& stop) {
  if (first) {
    log_.Infof("AMI connecting to {}", where_);
  } else {
    log_.Infof("AMI reconnecting to {}", where_);
  }
  auto stream = DialStream(settings_.host, settings_.port, settings_.tls.get(),
                           settings_.connect_timeout, wakeup_, settings_.on_tls_peer);
  if (stop.stop_requested()) return Next::kGiveUp;
  if (!stream) {
    log_.Errorf("AMI connection failed: {}", stream.error().message());
    Report(kNetworkError);
    return Next::kRetry;
  }
  auto conn = std::make_shared<Connection>(
      std::move(*stream), static_cast<ReadSink&>(*this), settings_.max_message_bytes,
      ListLimits{.max_events = settings_.max_list_events, .max_bytes = settings_.max_list_bytes});
  {
    // Under the lock, so that a stop either comes first or finds open_ set.
    std::lock_guard lock(mu_);
    if (stop.stop_requested()) return Next::kGiveUp;
    open_ = conn;
  }
  Next next = Next::kRetry;
  auto greeting = ReadGreeting(*conn);
  if (!greeting) {
    conn->MarkLost("greeting unreadable: " + greeting.error().message());
  } else {
    log_.Infof("AMI connection opened to {}, greeting: {}", where_, *greeting);
    std::jthread reader([this, conn] {
      threads::NameThisThread("ami-events");
      ReadLoop(conn);
    });
    next = LogIn(conn, stop);
    conn->MarkLost("closed by the client");  // no-op when already lost
  }
  {
    std::lock_guard lock(mu_);
    open_.reset();
  }
  if (stop.stop_requested()) return Next::kGiveUp;
  log_.Errorf("AMI connection to {} lost: {}", where_, conn->loss_reason());
  Report(kNetworkDisconnect);
  return next;
}

errors::Result<std::string> Client::Impl::ReadGreeting(Connection& conn) {
  auto deadline = std::chrono::steady_clock::now() + settings_.connect_timeout;
  Parser& parser = conn.parser();
  std::string line;
  for (;;) {
    auto got = parser.NextLine(line);
    if (!got) return errors::Fail(got.error());
    if (*got) return line;
    auto n = conn.stream().ReadWithin(parser.Space(), deadline, &wakeup_);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return errors::Fail("closed by the PBX");
    parser.Commit(*n);
  }
}

Client::Impl::Next Client::Impl::LogIn(const std::shared_ptr<Connection>& conn,
                                       const std::stop_token& stop) {
  auto reply = ami::LogIn(
      settings_.auth, settings_.username, settings_.secret,
      [&](const Message& action) { return conn->Execute(action, NewActionID(), Deadline()); });
  if (stop.stop_requested()) return Next::kGiveUp;
  if (!reply) {
    if (conn->MarkLost("no answer to Login")) {
      log_.Errorf("AMI login to {} got no answer", where_);
    }
    return Next::kRetry;
  }
  if (reply->response.Get("Response") != "Success") {
    // The PBX closes the connection after a refusal; nothing is tried again.
    if (settings_.on_login_refused) settings_.on_login_refused();
    log_.Errorf("AMI login to {} as {} refused: {}", where_, settings_.username,
                reply->response.Get("Message"));
    WaitLostOrStop(conn.get(), std::chrono::steady_clock::time_point::max(), stop);
    return Next::kGiveUp;
  }
  log_.Infof("AMI logged in to {} as {}", where_, settings_.username);
  SetPublished(conn);
  Report(kConnectOK);
  KeepAlive(conn, stop);
  SetPublished(nullptr);
  return Next::kRetry;
}

void Client::Impl::KeepAlive(const std::shared_ptr<Connection>& conn, const std::stop_token& stop) {
  auto next_ping = std::chrono::steady_clock::now() + settings_.ping_interval;
  for (;;) {
    bool probe = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, stop, next_ping, [&] { return conn->lost() || probe_wanted_; });
      if (stop.stop_requested() || conn->lost()) return;
      probe = probe_wanted_;
      probe_wanted_ = false;
    }
    if (probe) {
      log_.Warnf("AMI checking that {} still answers: an action went unanswered", where_);
    } else {
      next_ping = std::chrono::steady_clock::now() + settings_.ping_interval;
    }
    auto pong = conn->Execute(Message{{"Action", "Ping"}}, NewActionID(), Deadline());
    if (!pong) {
      if (conn->MarkLost("keep-alive Ping got no response")) {
        log_.Errorf("AMI keep-alive to {} failed: {}", where_, pong.error().message());
      }
      return;
    }
  }
}

void Client::Impl::ReadLoop(const std::shared_ptr<Connection>& conn) {
  conn->ServeEvents();
  // The connection task may be waiting for exactly this.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void Client::Impl::OnOther(Message& message) {
  if (message.Has("Event")) {
    RaiseEvent(message);
    return;
  }
  if (message.Has("Response")) {
    log_.Warnf("AMI dropped a response without ActionID: {}", Abridged(message));
    return;
  }
  log_.Warnf("AMI skipped a message that is neither event nor response: {}", Abridged(message));
}

void Client::Impl::OnUnclaimed(std::string_view action_id) {
  log_.Debugf("AMI dropped a message for no waiting action, actionID: {}", action_id);
}

void Client::Impl::OnSkippedLines(size_t count) {
  log_.Warnf("AMI skipped {} line(s) without a colon from {}", count, where_);
}

void Client::Impl::RaiseEvent(Message& event) {
  uint64_t version = listeners_version_.load(std::memory_order_acquire);
  if (version != event_listeners_version_) {
    std::lock_guard lock(listeners_mu_);
    event_listeners_ = event_listeners_all_;
    event_listeners_version_ = version;
  }
  if (!event_listeners_) return;
  for (const auto& listener : *event_listeners_) CallListener(listener, event);
}

// A listener that throws must not end the task that reads the PBX, and so
// the process: the failure is logged and the next listener runs.
template <typename Listener, typename Value>
void Client::Impl::CallListener(const Listener& listener, Value& value) {
  try {
    listener(value);
  } catch (const std::exception& e) {
    log_.Errorf("AMI listener failed: {}", e.what());
  } catch (...) {
    log_.Error("AMI listener failed");
  }
}

Client::Client(Settings settings, logging::EntryTemplate& log)
    : impl_(std::make_unique<Impl>(std::move(settings), log)) {}

Client::~Client() = default;

void Client::OnEvent(EventListener listener) {
  impl_->OnEvent(std::move(listener));
}

void Client::OnConnect(ConnectListener listener) {
  impl_->OnConnect(std::move(listener));
}

void Client::Connect() {
  impl_->Connect();
}

errors::Result<Reply> Client::Send(const Message& action) {
  return impl_->Send(action);
}

bool Client::Connected() const {
  return impl_->Connected();
}

}  // namespace ami
