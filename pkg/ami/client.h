// An AMI client: one manager connection to an Asterisk PBX, kept alive and
// reopened by itself, with notifications for events and connection reports
// and actions paired with their responses by ActionID.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ami/auth_kind.h"
#include "pkg/ami/message.h"
#include "pkg/errors/error.h"
#include "pkg/log/logger.h"
#include "pkg/tls/context.h"
#include "pkg/tls/stream.h"

namespace ami {

// Connection status carried by "AMI_Connect".
enum ConnectStatus : int {
  kConnectOK = 0,
  kPasswordError = 1,  // never reported
  kNetworkError = 2,
  kNetworkDisconnect = 3,
};

// "Connect OK", "Password Error", "Network Error", "Network Disconnect Error",
// anything else "Unknown Error".
std::string_view ConnectStatusText(int status);

// An event listener gets the event by reference: it may rewrite it, and
// later event listeners see the change.
using EventListener = std::function<void(Message& event)>;
// A connect listener gets each connection report's status.
using ConnectListener = std::function<void(int status)>;

struct Settings {
  std::string host;
  std::string port;  // as text, as configured
  std::string username;
  std::string secret;
  AuthKind auth = AuthKind::kPlain;
  int log_level = 2;

  // Fixed timings; tests shorten them.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds retry_delay{5000};
  std::chrono::milliseconds ping_interval{60000};
  std::chrono::milliseconds action_timeout{10000};
  // A message larger than this is a protocol error (connection lost).
  size_t max_message_bytes = 1 << 20;
  // What one action may gather: a list past either bound fails the action
  // and the rest of it is dropped, so a list that never ends costs bounded
  // memory.
  size_t max_list_events = 10'000;
  size_t max_list_bytes = size_t{4} << 20;
  // Told when the PBX refuses the login (which is not reported, and after
  // which the client tries no more); may be empty.
  std::function<void()> on_login_refused;
  // Set: the link is TLS, verified as the context says, with no fallback
  // to plain; a failed handshake is a failed connect. Null: plain TCP.
  std::shared_ptr<const tls::ClientContext> tls;
  // Told what the server showed after each verified handshake; may be empty.
  std::function<void(const tls::PeerCertificate&)> on_tls_peer;
};

// The answer to one action: the response and the events gathered for it.
struct Reply {
  Message response;
  std::vector<Message> events;
};

// What the action operations need: send one action, wait for its answer.
class Sender {
 public:
  virtual ~Sender() = default;
  // Errors: "not connected to asterisk"; "wait complete response failure,
  // actionID: <id>"; "action list too long, actionID: <id> ..."; an action
  // with CR or LF in a name or value is refused.
  virtual errors::Result<Reply> Send(const Message& action) = 0;
};

class Client : public Sender {
 public:
  Client(Settings settings, logging::EntryTemplate& log);
  // Stops the tasks and joins them; a listener still running is waited for.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Listeners of one kind run in order of subscription, on the task that
  // raises them: connection reports on the connection task, events on the
  // event task. Nothing is read while a listener runs, answers included, so
  // an event listener must not wait for an action of its own (the wait
  // would only end with the time-out).
  void OnEvent(EventListener listener);
  void OnConnect(ConnectListener listener);

  // Starts the first connection attempt and returns at once; later calls do
  // nothing.
  void Connect();

  // Sends once logged in; safe from several tasks at once. Returns within the
  // action time-out whatever the PBX does. An action that times out makes
  // the client check the PBX with a Ping of its own; if that goes
  // unanswered too, the connection counts as lost.
  errors::Result<Reply> Send(const Message& action) override;

  // Logged in, and the connection not known to be lost.
  bool Connected() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ami
