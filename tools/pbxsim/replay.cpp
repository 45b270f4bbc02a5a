/*
 * Plays a scripted manager server over TCP. Start opens the listener and a thread that accepts
 * connections; each connection gets a Session and its own thread in Serve, which sends the
 * greeting, splits the input into actions and passes them to Answer. Emit sends an event to the
 * logged-in sessions from the caller's thread. mu_ guards the session list, the records and the
 * login counts, and is not held during socket writes, which each session's write_mu puts in order.
 */
#include "tools/pbxsim/replay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "pkg/net/tcp.h"
#include "tools/pbxsim/action_block.h"

namespace pbxsim {

struct ReplayServer::Session {
  netx::Fd fd;
  int number = 0;
  // Guarded by the server's mu_, not by write_mu.
  bool logged_in = false;
  std::mutex write_mu;  // an answer and an event never interleave
};

namespace {

std::string Lower(std::string s) {
  // The unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Fills in the client's id only where the script has an ActionID header; none is added. It works
// on a copy, so the script can be used again.
Headers WithActionId(Headers headers, const std::string& id) {
  for (auto& [name, value] : headers) {
    if (EqualsNoCase(name, "ActionID")) value = id;
  }
  return headers;
}

// Bounds how long a peer that doesn't read can hold up a writer.
constexpr auto kWriteLimit = std::chrono::seconds(5);

}  // namespace

ReplayServer::ReplayServer(std::string address, uint16_t port, ReplayScript script)
    : address_(std::move(address)), port_(port), script_(std::move(script)) {}

ReplayServer::~ReplayServer() {
  Stop();
}

errors::Status ReplayServer::Start() {
  auto listener = netx::ListenTcp(address_, port_);
  if (!listener) return errors::Unexpected(listener.error());
  listener_ = std::move(*listener);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void ReplayServer::Stop() {
  stop_.Signal();
  // The accepting thread ends first, so no session or thread can be added while the rest are shut
  // down.
  if (accept_thread_.joinable()) accept_thread_.join();
  Drop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it, because Serve needs mu_ to
    // remove its session before it returns.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ReplayServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    auto fd = netx::Accept(listener_.get());
    if (!fd) continue;
    auto session = std::make_shared<Session>();
    session->fd = std::move(*fd);
    // Held until the thread is stored, so the new Serve, which starts by taking mu_, finds its
    // session already listed. The thread's own shared_ptr keeps the session alive until it ends.
    std::lock_guard lock(mu_);
    session->number = ++accepted_;
    sessions_.push_back(session);
    threads_.emplace_back([this, session] { Serve(session); });
  }
}

bool ReplayServer::Send(Session& session, const std::string& bytes) {
  std::lock_guard lock(session.write_mu);
  return netx::SendAll(session.fd.get(), bytes, Clock::now() + kWriteLimit).has_value();
}

void ReplayServer::Serve(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the write, so a client that has the bytes can count on finding them in
    // Answers().
    sent_.push_back({Clock::now(), session->number, script_.greeting});
  }
  if (Send(*session, script_.greeting)) {
    ActionSplitter splitter;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{session->fd.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      ssize_t n = ::recv(session->fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      splitter.Feed(std::string_view(buf, static_cast<size_t>(n)));
      ActionBlock action;
      bool too_long = false;
      // One read may hold several actions or only part of one; the splitter keeps the remainder
      // for the next read.
      while (splitter.Next(action, too_long)) {
        if (!action.lines.empty()) Answer(*session, action.lines);
      }
    }
  }
  std::lock_guard lock(mu_);
  std::erase(sessions_, session);
}

void ReplayServer::Answer(Session& session, const std::vector<std::string>& lines) {
  ActionBlock action{lines};
  const std::string name = Lower(action.Get("Action"));
  const std::string id = action.Get("ActionID");
  std::vector<Headers> answer;
  {
    std::lock_guard lock(mu_);
    received_.push_back({Clock::now(), session.number, action.MaskedLines()});
    auto it = script_.answers.find(name);
    if (it != script_.answers.end() && !it->second.empty()) {
      size_t& used = used_[name];
      // The last answer repeats once the list is used up: with two scripted, the third request
      // gets index min(2, 1) = 1.
      answer = it->second[std::min(used, it->second.size() - 1)];
      ++used;
    }
  }
  if (answer.empty()) answer.push_back({{"Response", "Success"}, {"ActionID", id}});
  std::string bytes;
  for (const auto& message : answer) bytes += Render(WithActionId(message, id));
  bool success =
      answer.front().size() > 0 && EqualsNoCase(answer.front().front().second, "Success");
  if (name == "login" && success) {
    std::lock_guard lock(mu_);
    size_t k = logins_;
    if (!script_.login_events.empty()) {
      // Chosen by the logins completed so far, with the last set repeating. The events join the
      // answer in one write, so nothing can come between them.
      for (const auto& e : script_.login_events[std::min(k, script_.login_events.size() - 1)]) {
        bytes += Render(e);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    sent_.push_back({Clock::now(), session.number, bytes});
  }
  if (!Send(session, bytes)) return;
  if (name == "login" && success) {
    std::lock_guard lock(mu_);
    // Set only after the answer is sent; otherwise Emit could put an event ahead of the login
    // answer.
    session.logged_in = true;
    ++logins_;
    last_login_ = Clock::now();
    changed_.notify_all();
  }
}

size_t ReplayServer::Emit(const Headers& event) {
  const std::string bytes = Render(event);
  // Sharing ownership lets the sends run without mu_, even if a session leaves the list meanwhile.
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : sessions_) {
      if (s->logged_in) sessions.push_back(s);
    }
  }
  size_t sent = 0;
  for (const auto& s : sessions) sent += Send(*s, bytes) ? 1 : 0;
  return sent;
}

void ReplayServer::Drop() {
  std::lock_guard lock(mu_);
  for (const auto& s : sessions_) {
    // The socket is shut down but not closed here: that wakes the session's thread, which removes
    // the session itself, and the descriptor stays valid until then.
    s->logged_in = false;
    ::shutdown(s->fd.get(), SHUT_RDWR);
  }
}

size_t ReplayServer::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

ReplayServer::Clock::time_point ReplayServer::LastLogin() const {
  std::lock_guard lock(mu_);
  return last_login_;
}

bool ReplayServer::WaitForLogins(size_t n, Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Logins made before the call count too, so there is no race with a fast client; the result is
  // false if the deadline passes first.
  return changed_.wait_until(lock, deadline, [&] { return logins_ >= n; });
}

std::vector<ReplayServer::Sent> ReplayServer::Answers() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<ReplayServer::Received> ReplayServer::Actions() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace pbxsim
