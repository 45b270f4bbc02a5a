/*
 * Runs a simulated manager interface on a TCP port, with TLS when a certificate is given. One
 * accept thread owns the listening socket and starts a thread per connection; that thread greets,
 * splits what it reads into actions, records each and answers it, from a set answer if there is
 * one, else from the built-in replies. Meanwhile the controlling side may change answers, channels
 * and hints, emit events, stall sessions or take the listener down. State shared between threads
 * is under mu_, with cv_ announcing changes; each session has its own locks for writing and for
 * stall and close. Threads are joined without mu_, since they take it themselves.
 */
#include "tools/pbxsim/server.h"

#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "pkg/net/deadline_io.h"
#include "pkg/net/tcp.h"
#include "pkg/tls/stream.h"
#include "tools/pbxsim/flood.h"
#include "tools/pbxsim/login_auth.h"

namespace pbxsim {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The user may not send this action (lower-case name); Login, Logoff and
// Challenge are always allowed.
bool Denied(const Options& options, const std::string& lname) {
  if (lname == "login" || lname == "logoff" || lname == "challenge") return false;
  for (const auto& d : options.denied_actions) {
    if (EqualsNoCase(d, lname)) return true;
  }
  return false;
}

bool IsTrue(std::string_view value) {
  return EqualsNoCase(value, "true") || EqualsNoCase(value, "yes") || value == "1";
}

// A POSIX extended regular expression, as the PBX matches channel names.
class ChannelRegex {
 public:
  explicit ChannelRegex(const std::string& pattern)
      : ok_(::regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  ~ChannelRegex() {
    if (ok_) ::regfree(&re_);
  }
  ChannelRegex(const ChannelRegex&) = delete;
  ChannelRegex& operator=(const ChannelRegex&) = delete;

  bool ok() const { return ok_; }
  bool Matches(const std::string& name) const {
    return ok_ && ::regexec(&re_, name.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  // Must stay declared before ok_: members are initialised in this order, and ok_'s initialiser
  // compiles into re_. The other way round, re_{} would wipe the compiled pattern.
  regex_t re_{};
  bool ok_;
};

constexpr std::chrono::seconds kWriteTimeout{60};

const FloodCycle& SharedFloodCycle() {
  // Built on the first call and then shared by every flood; the language makes this initialisation
  // happen once even when two threads arrive together.
  static const FloodCycle cycle = BuildFloodCycle();
  return cycle;
}

}  // namespace

// One connection, used by its own thread and by any thread that emits events, stalls or closes.
// write_mu guards the output side and pause_mu the stall and closing flags. They are separate so
// that Close can set its flag and shut the stream down while a writer still sits in WriteLocked
// holding write_mu.
struct Server::Session {
  explicit Session(std::unique_ptr<netx::Stream> s) : stream(std::move(s)), fd(stream->fd()) {}

  // True means the bytes were written, or only that they were put behind a cork; a failed write of
  // held bytes shows up in Uncork instead.
  bool Write(std::string_view bytes) {
    std::lock_guard lock(write_mu);
    if (corked) {
      held.append(bytes);
      return true;
    }
    return WriteLocked(bytes);
  }

  // The answers to the actions of one read go out in one write, as a busy
  // PBX sends them.
  void Cork() {
    std::lock_guard lock(write_mu);
    corked = true;
  }
  bool Uncork() {
    // The flag and the held bytes change under one lock, so a Write from another thread either
    // joins the held bytes or follows them, and cannot slip in ahead.
    std::lock_guard lock(write_mu);
    corked = false;
    bool ok = WriteLocked(held);
    held.clear();
    return ok;
  }

  // Goes past the cork, so these bytes can overtake answers still held. StartEndlessList empties
  // the cork first for that reason.
  bool WriteNow(std::string_view bytes) {
    std::lock_guard lock(write_mu);
    return WriteLocked(bytes);
  }

  // The caller must hold write_mu. It stays held for the whole write, so blocks from different
  // threads do not mix, but one slow client can keep other writers to that session waiting up to
  // kWriteTimeout.
  bool WriteLocked(std::string_view bytes) {
    // A client that stops reading for this long has gone for good.
    return stream->Write(bytes, std::chrono::steady_clock::now() + kWriteTimeout).has_value();
  }

  void Close() {
    {
      // The flag is set under the lock so that a thread that has just tested it, but is not yet
      // waiting, cannot miss the notification that follows.
      std::lock_guard lock(pause_mu);
      closing = true;
    }
    pause_cv.notify_all();
    stream->Shutdown();
  }

  void SetStall(Stall to) {
    {
      std::lock_guard lock(pause_mu);
      stall = to;
    }
    pause_cv.notify_all();
  }
  Stall CurrentStall() {
    std::lock_guard lock(pause_mu);
    return stall;
  }
  // While reads are stalled: false once the session closes, from either
  // side (a PBX that reads nothing still sees its peer hang up).
  bool WaitWhileReadsStalled() {
    std::unique_lock lock(pause_mu);
    for (;;) {
      // The wait ends at once when reads are not stalled, so the normal path costs one lock.
      // Otherwise it wakes every 20 ms to look at the socket, since nothing signals pause_cv when
      // the peer hangs up.
      if (pause_cv.wait_for(lock, std::chrono::milliseconds(20),
                            [&] { return closing || stall != Stall::kReads; })) {
        return !closing;
      }
      // POLLRDHUP reports that the peer closed its sending side without reading anything, so input
      // that arrived during the stall stays in the socket.
      pollfd peer{fd, POLLRDHUP, 0};
      if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        return false;
      }
    }
  }
  bool Closing() {
    std::lock_guard lock(pause_mu);
    return closing;
  }

  // Declared before fd, because the constructor reads fd from the stream once it has been moved in
  // here.
  const std::unique_ptr<netx::Stream> stream;
  const int fd;
  std::mutex write_mu;
  bool corked = false;  // under write_mu
  std::string held;     // under write_mu: what a cork holds back
  std::atomic<bool> logged_in{false};
  std::atomic<bool> events_on{true};
  std::string challenge;  // only the session's thread touches it
  std::atomic<bool> finished{false};
  std::mutex pause_mu;
  std::condition_variable pause_cv;
  bool closing = false;        // under pause_mu
  Stall stall = Stall::kNone;  // under pause_mu
  std::thread thread;
  std::vector<std::thread> lists;  // endless lists; only the session's thread touches it
};

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
  Stop();
}

errors::Status Server::Listen() {
  // The first call may ask for port 0 and let the system choose; the port obtained is kept in
  // port_, so coming back after Down uses the same one. Both callers hold mu_, which guards
  // listen_fd_ and listening_.
  uint16_t port = port_.load() != 0 ? port_.load() : options_.port;
  auto fd = netx::ListenTcp(options_.address, port, 64);
  if (!fd) return errors::Fail(fd.error());
  port_ = netx::LocalPort(fd->get());
  listen_fd_ = fd->Release();
  listening_ = true;
  return {};
}

errors::Status Server::Start() {
  {
    std::lock_guard lock(mu_);
    // A joinable thread means the server is already started, so a second Start succeeds without
    // doing anything.
    if (accept_thread_.joinable()) return {};
    // Filters, certificate and port are all settled before the thread exists, so a bad option is
    // reported by Start and no thread is left behind. The TLS context survives a failed attempt
    // and is reused by the next.
    auto filter = EventFilter::Make(options_.event_filters, options_.read_classes);
    if (!filter) return errors::Fail(filter.error());
    filter_ = std::move(*filter);
    if (!options_.tls_cert.empty() && !tls_) {
      auto ctx = tls::MakeServerContext(options_.tls_cert, options_.tls_key);
      if (!ctx) return errors::Fail(ctx.error());
      tls_ = std::move(*ctx);
    }
    if (auto listening = Listen(); !listening) return listening;
  }
  accept_thread_ = std::thread(&Server::AcceptLoop, this);
  return {};
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The accept loop may be waiting in either of two places: on the socket while listening, which
  // wake_ ends, or on cv_ while down, which the notification ends. Both are needed.
  wake_.Signal();
  cv_.notify_all();
  // Join the accept thread before closing the sessions; until it has ended it could still add one
  // that CloseSessions would miss.
  if (accept_thread_.joinable()) accept_thread_.join();
  CloseSessions();
}

void Server::AcceptLoop() {
  for (;;) {
    int listen_fd;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        // Closing is handled before opening, and only this thread closes the listener. Down waits
        // for listening_ to turn false, so the notification must come after it is cleared.
        if (stop_ || want_down_) {
          if (listening_) ::close(listen_fd_);
          listen_fd_ = -1;
          listening_ = false;
          want_down_ = false;
          cv_.notify_all();
          if (stop_) return;
          continue;
        }
        if (listening_) break;
        // Up asks through want_up_, a timed Down through up_at_. Both are cleared even when Listen
        // fails, so there is one attempt per request and the loop then waits for the next.
        if (want_up_ || (up_at_ && Clock::now() >= *up_at_)) {
          [[maybe_unused]] auto listening = Listen();  // Up reads listening_
          want_up_ = false;
          up_at_.reset();
          cv_.notify_all();
          continue;
        }
        if (up_at_) {
          cv_.wait_until(lock, *up_at_);
        } else {
          cv_.wait(lock);
        }
      }
      // Copied so that the wait below runs without mu_. The descriptor stays valid meanwhile
      // because no other thread closes it.
      listen_fd = listen_fd_;
    }
    if (!netx::WaitReadable(listen_fd, netx::Deadline::max(), &wake_)) wake_.Clear();
    // The wait may have ended through wake_ with no client there, so a poll without waiting
    // decides whether to accept; otherwise Accept could be called with nobody to take.
    pollfd ready{listen_fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
      if (auto accepted = netx::Accept(listen_fd)) {
        auto session = std::make_shared<Session>(StreamFor(std::move(*accepted)));
        // Held until session->thread is assigned. A session that ends at once is already in
        // sessions_, and ReapFinished or CloseSessions must not see it before it has a thread to
        // join.
        std::lock_guard lock(mu_);
        ++accepted_;
        sessions_.push_back(session);
        session->thread = std::thread(&Server::Serve, this, session);
      }
    }
    ReapFinished();
  }
}

std::unique_ptr<netx::Stream> Server::StreamFor(netx::Fd fd) const {
  if (tls_) {
    if (auto stream = tls::TlsStream::ForServer(std::move(fd), tls_.get()))
      return std::move(*stream);
    return std::make_unique<netx::PlainStream>(netx::Fd());  // no memory: closed at once
  }
  return std::make_unique<netx::PlainStream>(std::move(fd));
}

namespace {

// A client that opens a TLS connection and never completes the handshake
// is given this long, as a PBX does.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// Runs on the session's own thread, so a client that is slow with its handshake does not hold up
// the accept loop. A plain stream needs no handshake; a negative descriptor, as for a connection
// that could not be set up, ends the session before the greeting.
bool Handshaken(netx::Stream& stream) {
  auto* secured = dynamic_cast<tls::TlsStream*>(&stream);
  if (secured == nullptr) return stream.fd() >= 0;
  return secured->AcceptHandshake(Clock::now() + kHandshakeTimeout).has_value();
}

}  // namespace

void Server::Serve(const std::shared_ptr<Session>& session) {
  if (Handshaken(*session->stream) && session->Write(kGreeting)) {
    ActionSplitter splitter;
    char buf[16 * 1024];
    for (;;) {
      if (!session->WaitWhileReadsStalled()) break;
      auto read = session->stream->Read(std::span(buf, sizeof buf));
      if (!read || *read == 0) break;
      const auto n = *read;
      // A stall that began while this read was waiting holds what it got.
      if (!session->WaitWhileReadsStalled()) break;
      splitter.Feed(std::string_view(buf, static_cast<size_t>(n)));
      ActionBlock action;
      bool too_long = false;
      bool closed = false;
      session->Cork();
      while (!closed && splitter.Next(action, too_long)) {
        if (too_long) {
          session->Write(
              Response("Error", "", {{"Message", "Failed to parse message: line too long"}}));
        } else {
          Handle(*session, action);
        }
        // Handling an action can close the session, as Logoff and a refused Login do, and so can
        // another thread. Actions that came in the same read after that point are not handled.
        std::lock_guard lock(session->pause_mu);
        closed = session->closing;
      }
      session->Uncork();
      if (closed) break;
    }
  }
  session->Close();
  // The endless lists hold a plain reference to the session, so they must end before this thread
  // lets go of it. Close comes first, as it is what makes their loops stop.
  for (auto& list : session->lists) list.join();
  session->finished = true;
  { std::lock_guard lock(mu_); }
  // Taking mu_ for a moment after setting finished closes a gap: WaitForLoggedIn tests that flag
  // under mu_, and without the lock this notification could fall between its test and its wait.
  cv_.notify_all();
  wake_.Signal();  // the accept loop joins this thread
}

void Server::Record(const ActionBlock& action) {
  // The file first: whoever sees the action counted may read the file.
  if (!options_.actions_log.empty()) {
    std::lock_guard lock(log_mu_);
    std::ofstream log(options_.actions_log, std::ios::app);
    log << action.MaskedText() << '\n';
  }
  {
    std::lock_guard lock(mu_);
    actions_.push_back(action);
  }
  cv_.notify_all();
}

// Returns a copy, so the answer being carried out does not change if the controlling side sets
// another one meanwhile. The name must be in lower case, as SetAnswer stores it.
Answer Server::AnswerFor(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = answers_.find(name);
  return it == answers_.end() ? Answer{} : it->second;
}

bool Server::Pause(Session& session, std::chrono::milliseconds how_long) {
  // What was answered before the pause leaves before it.
  session.Uncork();
  session.Cork();
  std::unique_lock lock(session.pause_mu);
  // wait_for gives the value of the condition, so Pause returns true after the full time and false
  // when the session closed during it; callers then drop the answer.
  return !session.pause_cv.wait_for(lock, how_long, [&] { return session.closing; });
}

void Server::Handle(Session& session, const ActionBlock& action) {
  // Recorded before the stall test, so an action that gets no answer still shows in Actions and
  // counts for WaitForActions.
  Record(action);
  if (session.CurrentStall() == Stall::kAnswers) return;
  const std::string id = action.Get("ActionID");
  const std::string name = action.Get("Action");
  if (name.empty()) {
    session.Write(Response("Error", id, {{"Message", "Missing action in request"}}));
    return;
  }
  const std::string lname = Lower(name);
  Answer answer = AnswerFor(lname);
  // The pause is on the session's own thread, so the actions behind this one wait too and answers
  // keep the order of the actions.
  if (answer.delay.count() > 0 && !Pause(session, answer.delay)) return;
  // Login goes its own way: kNone leaves it unanswered and kError refuses it in HandleLogin, but a
  // kSuccess set for it does not skip the check of name and secret.
  if (lname == "login") {
    if (answer.kind == Answer::Kind::kNone) return;
    HandleLogin(session, action, id);
    return;
  }
  const bool before_login = lname == "logoff" || lname == "challenge";
  // Comes before the set answers, so even an action with a set success is refused to a session
  // that has not logged in or may not send it.
  if ((!session.logged_in && !before_login) || Denied(options_, lname)) {
    session.Write(Response("Error", id, {{"Message", "Permission denied"}}));
    return;
  }
  switch (answer.kind) {
    case Answer::Kind::kNone:
      return;
    case Answer::Kind::kError:
      session.Write(Response("Error", id, {{"Message", answer.message}}));
      return;
    case Answer::Kind::kSuccess:
      session.Write(Response("Success", id, {{"Message", answer.message}}));
      return;
    case Answer::Kind::kEndless:
      StartEndlessList(session, id);
      return;
    case Answer::Kind::kDefault:
      break;
  }
  if (!Builtin(session, lname, action, id)) {
    session.Write(
        Response("Error", id,
                 {{"Message", "Invalid/unknown command: " + name +
                                  ". Use Action: ListCommands to show available commands."}}));
  }
}

void Server::HandleLogin(Session& session, const ActionBlock& action, const std::string& id) {
  Answer answer = AnswerFor("login");
  bool accepted = action.Get("Username") == options_.username &&
                  ProvesSecret(action, options_.secret, session.challenge);
  for (const auto& [user, secret] : options_.also_users) {
    accepted |= action.Get("Username") == user && ProvesSecret(action, secret, session.challenge);
  }
  // An error set for login wins over a correct secret, which lets a test see the refusal with
  // valid credentials.
  accepted &= answer.kind != Answer::Kind::kError;
  {
    std::lock_guard lock(mu_);
    ++login_attempts_;
  }
  if (!accepted) {
    // The PBX pauses before refusing, then hangs up at once.
    if (!Pause(session, options_.auth_fail_delay)) return;
    std::string message = answer.kind == Answer::Kind::kError && !answer.message.empty()
                              ? answer.message
                              : "Authentication failed";
    session.Write(Response("Error", id, {{"Message", message}}));
    // The refusal is still behind the cork. It has to go out before Close shuts the stream down,
    // or the client would see only a hangup.
    session.Uncork();
    session.Close();
    return;
  }
  // Events flow only if both sides agree: the user's options allow reading them and the Login did
  // not say "Events: off". The action's header alone cannot switch them on.
  session.events_on = options_.reads_events && !EqualsNoCase(action.Get("Events"), "off");
  std::string events;
  if (session.events_on) {
    events = Render({{"Event", "FullyBooted"},
                     {"Privilege", "system,all"},
                     {"Uptime", "62"},
                     {"LastReload", "62"},
                     {"Status", "Fully Booted"}});
    events += options_.login_events;
  }
  // The filter applies to the events alone; the response is joined unfiltered. All leave as one
  // string, so no other event comes between the response and the login events.
  const std::string bytes =
      Response("Success", id, {{"Message", "Authentication accepted"}}) + filter_.Filtered(events);
  // Logged in before the bytes leave, so an event emitted right after the
  // client saw the answer reaches this session.
  {
    std::lock_guard lock(mu_);
    session.logged_in = true;
  }
  cv_.notify_all();
  session.Write(bytes);
}

// Returns false only for a name without a branch, which Handle turns into the unknown command
// error. A branch that answers with an error of its own still returns true, or the client would
// get two responses.
bool Server::Builtin(Session& session, const std::string& name, const ActionBlock& action,
                     const std::string& id) {
  if (name == "ping") {
    session.Write(Response("Success", id, {{"Ping", "Pong"}, {"Timestamp", TimestampNow()}}));
  } else if (name == "challenge") {
    session.Write(ChallengeAnswer(action, id, session.challenge));
  } else if (name == "listcommands") {
    session.Write(ListCommandsResponse(id, options_.denied_actions));
  } else if (name == "logoff") {
    session.Write(Response("Goodbye", id, {{"Message", "Thanks for all the fish."}}));
    // As with a refused login, the goodbye must leave the cork before the stream is shut down.
    session.Uncork();
    session.Close();
  } else if (name == "originate") {
    const std::string channel = action.Get("Channel");
    if (channel.empty()) {
      session.Write(Response("Error", id, {{"Message", "Channel not specified"}}));
      return true;
    }
    std::string bytes = Response("Success", id, {{"Message", "Originate successfully queued"}});
    // Only an asynchronous Originate gets the OriginateResponse event, in the same write as the
    // response. No channel is added to channels_, so a later CoreShowChannels does not list the
    // call.
    if (IsTrue(action.Get("Async"))) {
      std::string caller = action.Get("CallerID");
      bytes += Render({{"Event", "OriginateResponse"},
                       {"Privilege", "call,all"},
                       {"ActionID", id},
                       {"Response", "Success"},
                       {"Channel", channel + "-00000015;1"},
                       {"Context", action.Get("Context")},
                       {"Exten", action.Get("Exten")},
                       {"Reason", "4"},
                       {"Uniqueid", "1797739536.42"},
                       {"CallerIDNum", "<unknown>"},
                       {"CallerIDName", caller.empty() ? "<unknown>" : caller}});
    }
    session.Write(bytes);
  } else if (name == "hangup") {
    Hangup(session, action.Get("Channel"), id);
  } else if (name == "redirect") {
    const std::string channel = action.Get("Channel");
    if (channel.empty()) {
      session.Write(Response("Error", id, {{"Message", "Channel not specified"}}));
      return true;
    }
    bool found = false;
    {
      std::lock_guard lock(mu_);
      found = std::any_of(channels_.begin(), channels_.end(),
                          [&](const Channel& c) { return c.name == channel; });
    }
    session.Write(found
                      ? Response("Success", id, {{"Message", "Redirect successful"}})
                      : Response("Error", id, {{"Message", "Channel does not exist: " + channel}}));
  } else if (name == "coreshowchannels") {
    // Works on a copy, so mu_ is not held while a slow client takes the answer, and ListItems
    // matches the events even if the channels change meanwhile.
    std::vector<Channel> channels = Channels();
    std::string bytes =
        Response("Success", id, {{"EventList", "start"}, {"Message", "Channels will follow"}});
    int index = 0;
    for (const auto& channel : channels) bytes += CoreShowChannelEvent(channel, id, index++);
    bytes += Render({{"Event", "CoreShowChannelsComplete"},
                     {"ActionID", id},
                     {"EventList", "Complete"},
                     {"ListItems", std::to_string(channels.size())}});
    session.Write(bytes);
  } else if (name == "extensionstatelist") {
    std::vector<Hint> hints;
    {
      std::lock_guard lock(mu_);
      // Copied in a scope of its own because Channels() below takes mu_ itself.
      hints = hints_;
    }
    session.Write(ExtensionStateListAnswer(hints, Channels(), id));
  } else if (name == "bridgelist") {
    session.Write(BridgeListAnswer(Channels(), action.Get("BridgeType"), id));
  } else if (name == "bridgeinfo") {
    session.Write(BridgeInfoAnswer(Channels(), action.Get("BridgeUniqueid"), id));
  } else {
    return false;
  }
  return true;
}

void Server::Hangup(Session& session, const std::string& channel, const std::string& id) {
  if (channel.empty()) {
    session.Write(Response("Error", id, {{"Message", "No channel specified"}}));
    return;
  }
  // Only a name with a slash at both ends is a pattern. "/" alone is too short and is looked up as
  // a name, and so is "PJSIP/2401-00000007", whose slash is inside.
  if (channel.size() < 2 || channel.front() != '/' || channel.back() != '/') {
    bool found = false;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(channels_.begin(), channels_.end(),
                             [&](const Channel& c) { return c.name == channel; });
      if (it != channels_.end()) {
        // Removes the first channel of that name only; a duplicate stays for the next Hangup.
        channels_.erase(it);
        found = true;
      }
    }
    session.Write(found ? Response("Success", id, {{"Message", "Channel Hungup"}})
                        : Response("Error", id, {{"Message", "No such channel"}}));
    return;
  }
  // A /regex/ hangs up every match and answers as a list, even with none.
  ChannelRegex regex(channel.substr(1, channel.size() - 2));
  if (!regex.ok()) {
    session.Write(Response("Error", id, {{"Message", "Regex compile failed on: " + channel}}));
    return;
  }
  std::vector<std::string> hung_up;
  {
    std::lock_guard lock(mu_);
    // Moves the matches to the end while both groups keep their order, so the events name the
    // channels in list order. The names are copied before the erase, which destroys the channels.
    auto kept = std::stable_partition(channels_.begin(), channels_.end(),
                                      [&](const Channel& c) { return !regex.Matches(c.name); });
    for (auto it = kept; it != channels_.end(); ++it) hung_up.push_back(it->name);
    channels_.erase(kept, channels_.end());
  }
  std::string bytes = Response(
      "Success", id, {{"EventList", "start"}, {"Message", "Channels hung up will follow"}});
  for (const auto& name : hung_up) {
    bytes += Render({{"Event", "ChannelHungup"}, {"Channel", name}, {"ActionID", id}});
  }
  bytes += Render({{"Event", "ChannelsHungupListComplete"},
                   {"ActionID", id},
                   {"EventList", "Complete"},
                   {"ListItems", std::to_string(hung_up.size())}});
  session.Write(bytes);
}

void Server::StartEndlessList(Session& session, const std::string& id) {
  session.Write(
      Response("Success", id, {{"EventList", "start"}, {"Message", "Channels will follow"}}));
  session.Uncork();  // the list's events bypass the cork: the response goes first
  session.Cork();
  // The thread captures the session by reference, which holds because Serve joins every list
  // before it ends. The id is copied, since the caller's string is gone by then.
  session.lists.emplace_back([&session, id] {
    const Channel channel{
        .name = "PJSIP/2401-00000001", .caller_id_num = "2401", .connected_line_num = "2311"};
    std::string batch;
    for (int index = 0; index < 64; ++index) batch += CoreShowChannelEvent(channel, id, index);
    // One prepared batch of 64 events is sent again and again, so the Uniqueids repeat after 64.
    // It ends when the session closes or a write fails; no Complete event is sent.
    while (!session.Closing() && session.WriteNow(batch)) {
    }
  });
}

void Server::SetStall(Stall stall) {
  // Reaches the sessions alive at this moment; one accepted later starts with Stall::kNone.
  for (const auto& session : LiveSessions(false)) session->SetStall(stall);
}

void Server::SetAnswer(std::string_view action, Answer answer, bool keep_delay) {
  std::lock_guard lock(mu_);
  Answer& slot = answers_[Lower(action)];
  // With keep_delay the delay set earlier for this action survives the change of answer, so the
  // two can be set in either order.
  if (keep_delay) answer.delay = slot.delay;
  slot = std::move(answer);
}

void Server::SetAnswerDelay(std::string_view action, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // Creates the entry if the action has none, so a delay can be given to an action that otherwise
  // keeps its built-in reply.
  answers_[Lower(action)].delay = delay;
}

void Server::ResetAnswers() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

void Server::SetChannels(std::vector<Channel> channels) {
  std::lock_guard lock(mu_);
  channels_ = std::move(channels);
}

void Server::AddChannel(Channel channel) {
  std::lock_guard lock(mu_);
  channels_.push_back(std::move(channel));
}

void Server::SetHints(std::vector<Hint> hints) {
  std::lock_guard lock(mu_);
  hints_ = std::move(hints);
}

void Server::AddHint(Hint hint) {
  std::lock_guard lock(mu_);
  hints_.push_back(std::move(hint));
}

std::vector<Channel> Server::Channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

// Hands out shared pointers, so callers can write to the sessions after mu_ is released without
// one being destroyed under them.
std::vector<std::shared_ptr<Server::Session>> Server::LiveSessions(bool logged_in_only) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> live;
  for (const auto& s : sessions_) {
    if (!s->finished && (!logged_in_only || s->logged_in)) live.push_back(s);
  }
  return live;
}

size_t Server::Emit(std::string_view event_text) {
  return EmitRaw(EventFromText(event_text));
}

size_t Server::EmitRaw(std::string_view bytes) {
  const std::string passing = filter_.Filtered(bytes);
  // An event the filter removes reaches nobody, so the count is 0 however many sessions are logged
  // in.
  if (passing.empty()) return 0;
  size_t reached = 0;
  for (const auto& session : LiveSessions(true)) {
    if (session->events_on && session->Write(passing)) ++reached;
  }
  return reached;
}

size_t Server::Flood(size_t count) {
  const FloodCycle& cycle = SharedFloodCycle();
  const size_t per_cycle = cycle.ends.size();
  constexpr size_t kBatchBytes = 64 * 1024;
  size_t reached = 0;
  for (const auto& session : LiveSessions(true)) {
    if (!session->events_on) continue;
    size_t sent = 0;
    size_t index = 0;  // next event of the cycle
    bool ok = true;
    // Walks through the cycle in batches and starts over at its end until count events are sent.
    // With three small events and a count of 4, the first batch holds all three and index returns
    // to 0; the second holds just the first event.
    while (ok && sent < count) {
      size_t begin = index == 0 ? 0 : cycle.ends[index - 1];
      size_t end = index;
      // Whole events only, so an answer written between batches never
      // lands inside an event.
      do {
        // Taken before any test, so a batch has at least one event and the loop moves on even if
        // that event alone exceeds kBatchBytes.
        ++end;
      } while (end < per_cycle && sent + (end - index) < count &&
               cycle.ends[end] - begin <= kBatchBytes);
      const std::string_view batch =
          std::string_view(cycle.bytes).substr(begin, cycle.ends[end - 1] - begin);
      ok = filter_.empty() ? session->Write(batch) : session->Write(filter_.Filtered(batch));
      sent += end - index;
      index = end == per_cycle ? 0 : end;
    }
    if (ok) ++reached;
  }
  return reached;
}

void Server::CloseSessions() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    // Once swapped out, the sessions are out of reach of ReapFinished, so no thread is joined
    // twice.
    sessions.swap(sessions_);
  }
  // All are closed before the first join, so they wind down side by side instead of one after
  // another.
  for (auto& s : sessions) s->Close();
  for (auto& s : sessions) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void Server::ReapFinished() {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard lock(mu_);
    auto live = std::stable_partition(sessions_.begin(), sessions_.end(),
                                      [](const auto& s) { return !s->finished; });
    done.assign(live, sessions_.end());
    sessions_.erase(live, sessions_.end());
  }
  // Joined after mu_ is released: a thread sets finished shortly before its end and still takes
  // mu_ once, so joining under the lock could deadlock.
  for (auto& s : done) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void Server::Drop() {
  CloseSessions();
}

void Server::Down(std::optional<std::chrono::milliseconds> for_how_long) {
  {
    std::unique_lock lock(mu_);
    if (listening_) {
      want_down_ = true;
      wake_.Signal();
      // Waits until the accept thread has closed the listener before the sessions are closed
      // below, so a client that reconnects as soon as it is dropped finds the port closed.
      cv_.wait(lock, [&] { return !listening_ || stop_; });
    }
    // The latest call decides: a Down without a time also cancels a return planned by an earlier
    // one, and the server then stays down until Up.
    want_up_ = false;
    if (for_how_long) {
      up_at_ = Clock::now() + *for_how_long;
    } else {
      up_at_.reset();
    }
  }
  cv_.notify_all();
  CloseSessions();
}

errors::Status Server::Up() {
  std::unique_lock lock(mu_);
  if (listening_) return {};
  if (stop_ || !accept_thread_.joinable()) return errors::Fail("server not running");
  want_up_ = true;
  cv_.notify_all();
  // The accept thread clears want_up_ whether or not Listen worked, so the wait ends either way
  // and listening_ tells the outcome.
  cv_.wait(lock, [&] { return !want_up_ || stop_; });
  if (!listening_) return errors::Fail("could not listen again on port " + std::to_string(port_));
  return {};
}

std::vector<ActionBlock> Server::Actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

size_t Server::LoggedInSessions() const {
  return LiveSessions(true).size();
}

size_t Server::AcceptedConnections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

size_t Server::LoginAttempts() const {
  std::lock_guard lock(mu_);
  return login_attempts_;
}

bool Server::WaitForLoggedIn(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    // Counts here instead of calling LiveSessions, which would take mu_ again while this wait
    // holds it.
    for (const auto& s : sessions_) count += (!s->finished && s->logged_in) ? 1 : 0;
    return count >= n;
  });
}

bool Server::WaitForActions(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count covers all actions recorded so far, not those since the call, so waiting for one
  // more means passing the present size plus one.
  return cv_.wait_for(lock, timeout, [&] { return actions_.size() >= n; });
}

}  // namespace pbxsim
