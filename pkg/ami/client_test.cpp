// The client against the PBX simulator over loopback, with short timings.
#include "pkg/ami/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/log/memory_writer.h"
#include "tools/pbxsim/server.h"

namespace ami {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// Both the simulator and the client get this secret, and TearDown searches the log for it. It has
// to be a text that no ordinary log line would contain by chance.
constexpr char kSecret[] = "Zq7-very-secret";
constexpr milliseconds kPatience = seconds(20);  // generous: a loaded 2-core machine

// Records every report and event of a client.
class Recorder {
 public:
  // Has to run before Connect, or the first reports could be missed. The callbacks run on the
  // client's tasks and not on the test's thread, so all recorded state is behind mu_; they keep a
  // bare `this`, so the recorder must outlive the client.
  void Attach(Client& client) {
    client.OnConnect([this](int status) {
      std::lock_guard lock(mu_);
      reports_.push_back(status);
      cv_.notify_all();
    });
    client.OnEvent([this](Message& event) {
      std::lock_guard lock(mu_);
      // A copy, because the reference may be rewritten by the listeners that run next. What is
      // stored is the event as it stood at the recorder's turn.
      events_.push_back(event);
      event_threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
    });
  }

  std::vector<int> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Events other than the FullyBooted every login brings.
  std::vector<Message> Events() const {
    std::lock_guard lock(mu_);
    std::vector<Message> out;
    for (const auto& e : events_) {
      if (e.Get("Event") != "FullyBooted") out.push_back(e);
    }
    return out;
  }
  std::set<std::thread::id> EventThreads() const {
    std::lock_guard lock(mu_);
    return event_threads_;
  }

  // Waits until `status` has been reported `count` times in all.
  bool WaitForReport(int status, size_t count = 1, milliseconds timeout = kPatience) const {
    // The count covers everything since Attach, not since this call. A report that came before the
    // wait therefore satisfies it at once, and a test that has already seen one kConnectOK must
    // ask for 2 to wait for a reconnect.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(reports_.begin(), reports_.end(), status)) >= count;
    });
  }
  bool WaitForEvents(size_t count, milliseconds timeout = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      // Adds 1 for each event that is not FullyBooted, so the number compared here matches the
      // size of what Events() returns.
      for (const auto& e : events_) n += e.Get("Event") != "FullyBooted";
      return n >= count;
    });
  }

 private:
  // Mutable, like the condition variable, so that the const readers and waits can lock.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> reports_;
  std::vector<Message> events_;
  std::set<std::thread::id> event_threads_;
};

// A test adjusts options_ first, then calls StartServer, then takes its settings from
// FastSettings, then makes a client. Each step uses what the one before it set up.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : log_(logger_, {{"appname", "quillon"}}) {
    logger_.SetOutput(lines_);
    // Port 0 leaves the choice of a free port to the system, so test runs side by side do not
    // collide. FastSettings asks the server for the number it got.
    options_.port = 0;
    options_.secret = kSecret;
    options_.auth_fail_delay = milliseconds(200);
  }

  void TearDown() override {
    // Destroying the client joins its tasks, so their last lines are already in lines_ when the
    // text is searched below.
    client_.reset();
    // No line of the client, whatever happened, shows the secret.
    EXPECT_THAT(lines_->Text(), Not(HasSubstr(kSecret)));
  }

  // Builds the server from options_ as they stand now. The function returns void because
  // ASSERT_TRUE leaves it with a plain return.
  void StartServer() {
    server_ = std::make_unique<pbxsim::Server>(options_);
    ASSERT_TRUE(server_->Start().has_value());
  }

  // Needs a server from StartServer, whose port it reads. The 50 ms retry delay keeps reconnect
  // tests short, while the 60 s ping interval keeps the client's own Pings out of tests that count
  // actions.
  Settings FastSettings() const {
    Settings s;
    s.host = "127.0.0.1";
    s.port = std::to_string(server_->port());
    s.username = "admin";
    s.secret = kSecret;
    s.connect_timeout = seconds(5);
    s.retry_delay = milliseconds(50);
    s.ping_interval = seconds(60);
    s.action_timeout = seconds(5);
    return s;
  }

  // Does not connect, so a test can still subscribe listeners of its own. Those run after the
  // recorder's, which is attached first.
  Client& MakeClient(Settings settings) {
    client_ = std::make_unique<Client>(std::move(settings), log_);
    recorder_.Attach(*client_);
    return *client_;
  }

  // A logged-in client with fast timings.
  Client& Connected(Settings settings) {
    Client& client = MakeClient(std::move(settings));
    client.Connect();
    // Two views of the same login are awaited: the client's report and the simulator's own state.
    // Without the second, a test could emit an event before the simulator counts the session as
    // logged in. These are EXPECTs because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(recorder_.WaitForReport(kConnectOK));
    EXPECT_TRUE(server_->WaitForLoggedIn(1, kPatience));
    return client;
  }
  Client& Connected() { return Connected(FastSettings()); }

  // The actions the PBX got, by their Action header, Login excluded.
  std::vector<pbxsim::ActionBlock> ActionsNamed(std::string_view name) const {
    std::vector<pbxsim::ActionBlock> out;
    for (auto& a : server_->Actions()) {
      // The name is compared without regard to case, and a query for "Login" does return the
      // logins.
      if (pbxsim::EqualsNoCase(a.Get("Action"), name)) out.push_back(a);
    }
    return out;
  }

  std::string LogText() const { return lines_->Text(); }

  // The reply to the one Originate the PBX got and never answered.
  void ExpectUnansweredOriginate(const errors::Result<Reply>& reply) const {
    // Expects exactly one Originate to have reached the PBX so far, since the ActionID in the
    // error is compared with the one in that action. This ties the error a caller sees to what
    // went over the wire.
    ASSERT_FALSE(reply.has_value());
    auto sent = ActionsNamed("Originate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(reply.error().message(),
              "wait complete response failure, actionID: " + sent[0].Get("ActionID"));
  }

  // Declaration order matters from here on: log_ is built from logger_, and members are destroyed
  // in reverse order.
  logging::Logger logger_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::EntryTemplate log_;
  pbxsim::Options options_;
  std::unique_ptr<pbxsim::Server> server_;
  Recorder recorder_;
  // Last, so it is destroyed first: its tasks still call into recorder_ and write to log_ until
  // they are joined.
  std::unique_ptr<Client> client_;
};

// Lower-case hyphenated hexadecimal, version 4, RFC 4122 variant.
bool IsUuidV4(std::string_view id) {
  // Besides being a check of its own, this keeps the fixed indexes 14 and 19 below within range.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (hyphen ? id[i] != '-' : !hex) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant. NewActionID forces both: a random byte 6 of 0xab becomes 0x4b, giving '4', and a byte
  // 8 of 0xff becomes 0xbf, giving 'b'. The variant fixes just the top two bits of its digit,
  // hence four allowed values.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST_F(ClientTest, LogsInAndPairsAnswersByFreshActionIDs) {
  StartServer();
  Client& client = Connected();
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(recorder_.Reports(), std::vector<int>{kConnectOK});

  auto logins = ActionsNamed("Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Get("Username"), "admin");
  EXPECT_TRUE(IsUuidV4(logins[0].Get("ActionID")));

  auto first = client.Send(Message{{"Action", "Ping"}});
  // The caller's own ActionID must not reach the wire: AppendAction leaves it out and writes the
  // generated one at the end.
  auto second = client.Send(Message{{"Action", "Ping"}, {"ActionID", "mine"}});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->response.Get("Ping"), "Pong");
  auto pings = ActionsNamed("Ping");
  ASSERT_EQ(pings.size(), 2u);
  // Each header as name, colon, value; the client's own ActionID replaces any.
  EXPECT_EQ(pings[0].lines[0], "Action:Ping");
  EXPECT_EQ(pings[0].lines.size(), 2u);
  // Two lines are the Action and one ActionID; a third would mean that "mine" had been sent as
  // well.
  EXPECT_EQ(pings[1].lines.size(), 2u);
  EXPECT_EQ(first->response.Get("ActionID"), pings[0].Get("ActionID"));
  EXPECT_EQ(second->response.Get("ActionID"), pings[1].Get("ActionID"));
  EXPECT_TRUE(IsUuidV4(pings[1].Get("ActionID")));
  EXPECT_NE(pings[0].Get("ActionID"), pings[1].Get("ActionID"));

  EXPECT_THAT(LogText(), HasSubstr("greeting: Asterisk Call Manager/9.0.0"));
}

TEST_F(ClientTest, ErrorAnswerIsAResponseNotAnError) {
  StartServer();
  Client& client = Connected();
  server_->SetAnswer(
      "Originate", {.kind = pbxsim::Answer::Kind::kError, .message = "Extension does not exist."});
  auto reply = client.Send(Message{{"Action", "Originate"}, {"Channel", "Local/0500"}});
  // An "Error" from the PBX is still an answer, so Send yields a value. Callers have to look at
  // the Response header; an error result stands for an action that was refused locally, went
  // unanswered or could not be sent.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.Get("Response"), "Error");
  EXPECT_EQ(reply->response.Get("Message"), "Extension does not exist.");
}

TEST_F(ClientTest, RefusedLoginIsLoggedNeverRetriedAndReportedOnceWhenClosed) {
  // Changed on the server's side alone: the client still logs in with kSecret, and that is
  // refused.
  options_.secret = "another-secret";
  StartServer();
  Client& client = MakeClient(FastSettings());
  client.Connect();
  // The refusal itself raises no report. The client logs it and waits until the PBX closes the
  // connection, and that loss is what arrives here as kNetworkDisconnect.
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkDisconnect));
  // Many retry delays later nothing more has happened.
  std::this_thread::sleep_for(milliseconds(600));
  // The 600 ms pause spans twelve retry delays of 50 ms, so a client that still retried would show
  // up as a second report, connection or login.
  EXPECT_EQ(recorder_.Reports(), std::vector<int>{kNetworkDisconnect});
  EXPECT_EQ(server_->AcceptedConnections(), 1u);
  EXPECT_EQ(server_->LoginAttempts(), 1u);
  EXPECT_FALSE(client.Connected());
  EXPECT_THAT(LogText(), HasSubstr("refused: Authentication failed"));
  auto send = client.Send(Message{{"Action", "Ping"}});
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().message(), "not connected to asterisk");
}

TEST_F(ClientTest, PbxDownAtStartThenUp) {
  StartServer();
  // The server is started first so that a port number exists for FastSettings, then taken down to
  // make connects fail.
  server_->Down();
  Client& client = MakeClient(FastSettings());
  client.Connect();
  // Three failures show that the client keeps trying, and not just once more.
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkError, 3));
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(server_->Up().has_value());
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK));
  auto reports = recorder_.Reports();
  EXPECT_EQ(reports.back(), kConnectOK);
  // More failures may arrive before the server is up, so their number is left open. With the final
  // kConnectOK removed, the rest must all be kNetworkError: a connection that never opened is not
  // reported as disconnected.
  reports.pop_back();
  EXPECT_THAT(reports, ::testing::Each(kNetworkError));
  EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
}

TEST_F(ClientTest, PbxRestartReportsDisconnectThenReconnects) {
  StartServer();
  Client& client = Connected();
  server_->Down();
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkDisconnect));
  // Waiting for a failed retry before Up guarantees at least one kNetworkError between the
  // disconnect and the new login, and so the four reports required below.
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkError));
  ASSERT_TRUE(server_->Up().has_value());
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK, 2));
  auto reports = recorder_.Reports();
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), kConnectOK);
  EXPECT_EQ(reports[1], kNetworkDisconnect);
  EXPECT_EQ(reports.back(), kConnectOK);
  // Checks what lies between the first two reports and the last. With {0, 3, 2, 2, 0} these are
  // indexes 2 and 3.
  for (size_t i = 2; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i], kNetworkError);
  EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
  EXPECT_THAT(LogText(), HasSubstr("reconnecting to 127.0.0.1"));
}

TEST_F(ClientTest, DroppedConnectionIsReconnected) {
  StartServer();
  Client& client = Connected();
  server_->Drop();
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK, 2));
  // The full sequence can be compared here because the simulator goes on accepting after Drop,
  // unlike after Down: the first retry succeeds and no kNetworkError comes between.
  EXPECT_EQ(recorder_.Reports(), (std::vector<int>{kConnectOK, kNetworkDisconnect, kConnectOK}));
  EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
}

TEST_F(ClientTest, KeepAlivePingsAndLosesAConnectionWhosePingGoesUnanswered) {
  StartServer();
  Settings s = FastSettings();
  s.ping_interval = milliseconds(50);
  // Bounds the wait for a Pong, and so the time from the first unanswered Ping to the loss: about
  // 400 ms, against the 5 s of FastSettings.
  s.action_timeout = milliseconds(400);
  Connected(s);
  // Answered pings keep the connection.
  auto deadline = Clock::now() + kPatience;
  while (ActionsNamed("Ping").size() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(ActionsNamed("Ping").size(), 3u);
  EXPECT_EQ(recorder_.Reports(), std::vector<int>{kConnectOK});

  server_->SetAnswer("Ping", {.kind = pbxsim::Answer::Kind::kNone});
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkDisconnect));
  EXPECT_THAT(LogText(), HasSubstr("keep-alive"));
  server_->SetAnswer("Ping", {});
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK, 2));
}

TEST_F(ClientTest, CoreShowChannelsCollectsTheList) {
  StartServer();
  server_->SetChannels(
      {{.name = "PJSIP/2401-00000001", .caller_id_num = "2401", .connected_line_num = "2311"},
       {.name = "PJSIP/2311-00000002", .caller_id_num = "2311", .connected_line_num = "2401"}});
  Client& client = Connected();
  auto reply = client.Send(Message{{"Action", "CoreShowChannels"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.Get("Message"), "Channels will follow");
  // Two channels plus the closing event, which is kept in the reply as its last element.
  ASSERT_EQ(reply->events.size(), 3u);
  EXPECT_EQ(reply->events[0].Get("Channel"), "PJSIP/2401-00000001");
  EXPECT_EQ(reply->events[1].Get("ConnectedLineNum"), "2401");
  EXPECT_EQ(reply->events[2].Get("Event"), "CoreShowChannelsComplete");
  EXPECT_EQ(reply->events[2].Get("ListItems"), "2");
  for (const auto& e : reply->events) EXPECT_EQ(e.Get("ActionID"), reply->response.Get("ActionID"));
  EXPECT_TRUE(recorder_.Events().empty());  // list events are never reported
}

TEST_F(ClientTest, RegexHangupIsAListEvenWithoutMatch) {
  StartServer();
  // The third name must survive: the pattern wants a hyphen right after 2111, and 21110 has a
  // further digit there.
  server_->SetChannels({{.name = "PJSIP/2111-00000001"},
                        {.name = "SIP/2111-00000002"},
                        {.name = "PJSIP/21110-00000003"}});
  Client& client = Connected();
  struct Case {
    std::string channel;
    std::vector<std::string> hung_up;
  };
  const std::vector<Case> cases = {
      {"/^(PJ)?SIP\\/2111-.*$/", {"PJSIP/2111-00000001", "SIP/2111-00000002"}},
      {"/^(PJ)?SIP\\/2111-.*$/", {}},
  };
  // The order of the cases matters. The first hangs up both matching channels and gets 2 + 1
  // events; the second sends the same pattern, finds them gone and gets the completion event
  // alone.
  for (const auto& c : cases) {
    auto reply = client.Send(Message{{"Action", "hangup"}, {"Channel", c.channel}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response.Get("Message"), "Channels hung up will follow");
    ASSERT_EQ(reply->events.size(), c.hung_up.size() + 1);
    for (size_t i = 0; i < c.hung_up.size(); ++i) {
      EXPECT_EQ(reply->events[i].Get("Channel"), c.hung_up[i]);
    }
    EXPECT_EQ(reply->events.back().Get("Event"), "ChannelsHungupListComplete");
  }
  // A plain channel name is answered by a single response without a list, so the client must not
  // wait for a completion event here.
  auto plain = client.Send(Message{{"Action", "hangup"}, {"Channel", "PJSIP/9999-1"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->response.Get("Message"), "No such channel");
  EXPECT_TRUE(plain->events.empty());
}

TEST_F(ClientTest, UnansweredActionTimesOutWithItsActionID) {
  StartServer();
  Settings s = FastSettings();
  s.action_timeout = milliseconds(300);
  Client& client = Connected(s);
  server_->SetAnswer("Originate", {.kind = pbxsim::Answer::Kind::kNone});
  auto started = Clock::now();
  auto reply = client.Send(Message{{"Action", "Originate"}, {"Channel", "Local/0500"}});
  EXPECT_GE(Clock::now() - started, milliseconds(300));
  ExpectUnansweredOriginate(reply);
  // The time-out makes the client send a Ping of its own. The simulator still answers Pings, so
  // the connection stays.
  EXPECT_TRUE(client.Connected());  // a slow answer is no lost connection

  // A list whose end never comes returns its response when time is up.
  server_->SetAnswer("CoreShowChannels",
                     {.kind = pbxsim::Answer::Kind::kSuccess, .message = "Channels will follow"});
  auto list = client.Send(Message{{"Action", "CoreShowChannels"}});
  // Unlike the Originate above, this is a value and not an error, because a response did come. A
  // value therefore does not prove that a list is complete; here its completion event is absent.
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->events.empty());

  // A late answer within the time is fine.
  server_->SetAnswer("Originate", {.delay = milliseconds(100)});
  EXPECT_TRUE(client.Send(Message{{"Action", "Originate"}, {"Channel", "Local/0500"}}).has_value());
}

TEST_F(ClientTest, LostConnectionEndsAWaitingSendEarly) {
  StartServer();
  Settings s = FastSettings();
  // Both 30 s settings lie above the 20 s checked at the end, so neither a time-out nor a later
  // reconnect can be what ends the Send in time.
  s.action_timeout = seconds(30);
  s.retry_delay = seconds(30);
  Client& client = Connected(s);
  server_->SetAnswer("Originate", {.kind = pbxsim::Answer::Kind::kNone});
  auto started = Clock::now();
  auto sending = std::async(std::launch::async, [&] {
    return client.Send(Message{{"Action", "Originate"}, {"Channel", "Local/0500"}});
  });
  // The two actions are the Login and the Originate. Dropping the connection earlier could make
  // Send fail at its connection check, without ever waiting for an answer.
  ASSERT_TRUE(server_->WaitForActions(2, kPatience));
  server_->Drop();
  auto reply = sending.get();
  EXPECT_FALSE(reply.has_value());
  EXPECT_LT(Clock::now() - started, seconds(20));
  EXPECT_TRUE(recorder_.WaitForReport(kNetworkDisconnect));
}

TEST_F(ClientTest, NotConnectedSendsNothing) {
  StartServer();
  Client& client = MakeClient(FastSettings());
  // Connect was never called, and neither the constructor nor Send opens a connection by itself.
  auto reply = client.Send(Message{{"Action", "Ping"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "not connected to asterisk");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(server_->AcceptedConnections(), 0u);
}

TEST_F(ClientTest, LineBreaksInAnActionAreRefusedAndNothingIsSent) {
  StartServer();
  Client& client = Connected();
  // Covers CR LF, a lone LF and a lone CR in a value, and a break inside a header name.
  const std::vector<Message> unsafe = {
      Message{{"Action", "Originate"}, {"Data", "PJSIP/2401,q\r\nAction: Hangup"}},
      Message{{"Action", "Originate"}, {"Variable", "filename=a\nb"}},
      Message{{"Action", "Redirect"}, {"Channel", "PJSIP/1\r"}},
      Message{{"Action", "Ping"}, {"X\nAction", "Hangup"}},
  };
  for (const auto& action : unsafe) {
    auto reply = client.Send(action);
    ASSERT_FALSE(reply.has_value()) << FormatMap(action);
    EXPECT_THAT(reply.error().message(), HasSubstr("line break"));
  }
  // Also serves as a marker: actions share one connection and arrive in order, so anything sent
  // for the refused ones would be in the server's list before this Ping.
  ASSERT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
  auto actions = server_->Actions();
  ASSERT_EQ(actions.size(), 2u);  // the Login and the last Ping only
  EXPECT_EQ(actions[1].Get("Action"), "Ping");
}

TEST_F(ClientTest, EventsInOrderOnOneTaskAndListenersInSubscriptionOrder) {
  StartServer();
  Client& client = MakeClient(FastSettings());
  std::vector<std::string> seen_by_second;
  // Both listeners get the same Message by reference, so the second must find this header. The
  // recorder, subscribed earlier, has already taken its copy without it.
  client.OnEvent([](Message& event) { event.Set("Seen", "first"); });
  client.OnEvent([&](Message& event) { seen_by_second.emplace_back(event.Get("Seen")); });
  client.Connect();
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK));
  ASSERT_TRUE(server_->WaitForLoggedIn(1, kPatience));
  const size_t n = 3000;
  std::string burst;
  for (size_t i = 0; i < n; ++i) {
    burst += "Event: Newexten\r\nPrivilege: dialplan,all\r\nSeq: " + std::to_string(i) + "\r\n\r\n";
  }
  // One large write and many small ones: messages split and packed.
  server_->EmitRaw(burst.substr(0, burst.size() / 2));
  // With four-digit numbers a message is 55 bytes long, and 333 = 6 * 55 + 3, so the cut moves on
  // by 3 bytes with each write. It falls in names, values and line ends in turn.
  for (size_t at = burst.size() / 2; at < burst.size(); at += 333) {
    server_->EmitRaw(burst.substr(at, 333));
  }
  ASSERT_TRUE(recorder_.WaitForEvents(n));
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(events[i].Get("Seq"), std::to_string(i));
  // Holds for a single connection; after a reconnect a new event task would add a second id.
  EXPECT_EQ(recorder_.EventThreads().size(), 1u);
  EXPECT_FALSE(recorder_.EventThreads().contains(std::this_thread::get_id()));
  client_.reset();  // joins the event task before seen_by_second is read
  EXPECT_THAT(seen_by_second, ::testing::Each("first"));
}

TEST_F(ClientTest, AThrowingListenerIsLoggedAndTheClientGoesOn) {
  StartServer();
  Client& client = MakeClient(FastSettings());
  // Throws for each event it is given. The recorder runs before it and so still records the
  // Marker; the Ping at the end needs the event task to have survived, as that task reads the
  // answer.
  client.OnEvent([](Message&) { throw std::runtime_error("handler broke"); });
  client.Connect();
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK));
  ASSERT_TRUE(server_->WaitForLoggedIn(1, kPatience));
  server_->Emit("Event: Marker\n");
  ASSERT_TRUE(recorder_.WaitForEvents(1));
  EXPECT_THAT(LogText(), HasSubstr("AMI listener failed: handler broke"));
  auto reply = client.Send(Message{{"Action", "Ping"}});
  ASSERT_TRUE(reply.has_value());
}

TEST_F(ClientTest, EventsWithAnActionIDAreNeverReported) {
  StartServer();
  Connected();
  server_->Emit("Event: OriginateResponse\nActionID: drv-1\nResponse: Success\n");
  // An ActionID header with an empty value still counts as one, so this event is dropped as well.
  server_->Emit("Event: UserEvent\nActionID: \nUserEvent: x\n");
  server_->Emit("Event: Marker\n");
  // Events are handled in order, so once the Marker is recorded the two before it have been dealt
  // with and their absence is certain.
  ASSERT_TRUE(recorder_.WaitForEvents(1));
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Get("Event"), "Marker");
}

TEST_F(ClientTest, SlowListenerHoldsBackResponses) {
  StartServer();
  Client& client = MakeClient(FastSettings());
  std::promise<void> release;
  // A shared_future because the listener is stored in a std::function, which needs a copyable
  // callable; a plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  client.OnEvent([released](Message& event) {
    if (event.Get("Event") == "Block") released.wait();
  });
  client.Connect();
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK));
  ASSERT_TRUE(server_->WaitForLoggedIn(1, kPatience));
  server_->Emit("Event: Block\n");
  auto ping = std::async(std::launch::async, [&] {
    return client.Send(Message{{"Action", "Ping"}});
  });
  // The blocked listener holds the event task, which is also the one that reads answers. 300 ms is
  // far below the 5 s action time-out, so the same Ping can still succeed after the release.
  EXPECT_EQ(ping.wait_for(milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(ping.get().has_value());
}

TEST_F(ClientTest, OversizeMessageIsAProtocolErrorAndTheClientReconnects) {
  StartServer();
  Settings s = FastSettings();
  s.max_message_bytes = 4096;
  Client& client = Connected(s);
  const std::vector<std::string> floods = {
      "Event: Big\r\nData: " + std::string(8000, 'x') + "\r\n\r\n",
      std::string(8000, 'y'),  // no line end at all
  };
  for (size_t i = 0; i < floods.size(); ++i) {
    server_->EmitRaw(floods[i]);
    ASSERT_TRUE(recorder_.WaitForReport(kNetworkDisconnect, i + 1));
    // The login made by Connected is the first kConnectOK, so flood 0 waits for the second and
    // flood 1 for the third. Waiting for it also ensures that the next flood meets a live
    // connection.
    ASSERT_TRUE(recorder_.WaitForReport(kConnectOK, i + 2));
  }
  EXPECT_THAT(LogText(), HasSubstr("protocol error"));
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
}

TEST_F(ClientTest, ConcurrentSendsArePairedCorrectly) {
  StartServer();
  Client& client = Connected();
  constexpr int kThreads = 8;
  // More than the 32 identifiers NewActionID draws at once for a thread, so each sender also
  // crosses a refill of its pool.
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto reply = client.Send(
            Message{{"Action", "Originate"}, {"Channel", "Local/" + tag}, {"Async", "true"}});
        if (reply && reply->response.Get("Message") == "Originate successfully queued") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  std::set<std::string> ids;
  for (const auto& a : ActionsNamed("Originate")) ids.insert(a.Get("ActionID"));
  // The set merges equal identifiers, so a size of 8 * 40 = 320 means that no two actions shared
  // one.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  // The OriginateResponse of each async originate carries its ActionID.
  EXPECT_TRUE(recorder_.Events().empty());
}

// Events mixed with the answers of one sender, then of four at once: the
// events reach the listeners on the event task alone, in order, and the
// answers between them their senders.
TEST_F(ClientTest, EventsAmidAnswersReachTheEventTaskInOrder) {
  StartServer();
  Client& client = Connected();
  constexpr int kEach = 300;
  constexpr size_t kEventsEach = 2000;
  // Runs on across both rounds, because the recorder keeps the events of the first: Seq goes from
  // 0 to 1999, then from 2000 to 3999.
  size_t events_sent = 0;
  std::set<std::thread::id> sender_ids;
  for (int senders : {1, 4}) {
    SCOPED_TRACE(testing::Message() << senders << " senders");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    std::mutex ids_mu;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&] {
        {
          std::lock_guard lock(ids_mu);
          sender_ids.insert(std::this_thread::get_id());
        }
        for (int i = 0; i < kEach; ++i) {
          good += client.Send(Message{{"Action", "Ping"}}).has_value();
        }
      });
    }
    // Emitted from the test's thread while the senders are running, so that events and answers mix
    // on the one connection.
    for (size_t i = 0; i < kEventsEach; ++i, ++events_sent) {
      server_->Emit("Event: Newexten\nSeq: " + std::to_string(events_sent) + "\n");
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), senders * kEach);
    ASSERT_TRUE(recorder_.WaitForEvents(events_sent));
    auto events = recorder_.Events();
    ASSERT_EQ(events.size(), events_sent);
    for (size_t i = 0; i < events_sent; ++i) ASSERT_EQ(events[i].Get("Seq"), std::to_string(i));
  }
  auto event_threads = recorder_.EventThreads();
  ASSERT_EQ(event_threads.size(), 1u);
  // A thread id may be reused once its thread has ended, but the event task has been running
  // throughout, so a match could only mean that a sender delivered events itself.
  EXPECT_FALSE(sender_ids.contains(*event_threads.begin()));
}

TEST_F(ClientTest, DestroyedPromptlyWhileWaitingToRetry) {
  StartServer();
  server_->Down();
  Settings s = FastSettings();
  // Far longer than the 5 s allowed below, so the destructor passes only if the stop cuts the
  // retry wait short.
  s.retry_delay = seconds(60);
  Client& client = MakeClient(s);
  client.Connect();
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkError));
  auto started = Clock::now();
  client_.reset();
  EXPECT_LT(Clock::now() - started, seconds(5));
}

// The real retry delay: five seconds from a failure report to the next try.
TEST_F(ClientTest, RealRetryDelayIsFiveSeconds) {
  StartServer();
  server_->Down();
  Settings s = FastSettings();
  // Takes the default from Settings in place of the short test value, and the next line pins that
  // default.
  s.retry_delay = Settings{}.retry_delay;
  ASSERT_EQ(s.retry_delay, seconds(5));
  Client& client = MakeClient(s);
  client.Connect();
  ASSERT_TRUE(recorder_.WaitForReport(kNetworkError));
  // Taken when the test's thread wakes, which can be a little after the client began its delay.
  // The lower bound below therefore allows 200 ms less than the full 5 s.
  auto failed_at = Clock::now();
  ASSERT_TRUE(server_->Up().has_value());
  ASSERT_TRUE(recorder_.WaitForReport(kConnectOK, 1, seconds(30)));
  auto waited = Clock::now() - failed_at;
  EXPECT_GE(waited, milliseconds(4800));
  EXPECT_LT(waited, seconds(25));
}

TEST(ConnectStatusTextTest, Texts) {
  EXPECT_EQ(ConnectStatusText(0), "Connect OK");
  // Has a text although the client never reports this status.
  EXPECT_EQ(ConnectStatusText(1), "Password Error");
  EXPECT_EQ(ConnectStatusText(2), "Network Error");
  EXPECT_EQ(ConnectStatusText(3), "Network Disconnect Error");
  // Values outside the enum, above and below it, take the default branch.
  EXPECT_EQ(ConnectStatusText(7), "Unknown Error");
  EXPECT_EQ(ConnectStatusText(-1), "Unknown Error");
}

}  // namespace
}  // namespace ami
