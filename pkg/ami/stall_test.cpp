// The client against a PBX that stalls or floods, over loopback with the
// PBX simulator: every Send keeps its time-out promise, the connection is
// counted lost and opened again, and threads, descriptors and memory come
// back to where they were.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/ami/client.h"
#include "pkg/log/memory_writer.h"
#include "tools/pbxsim/server.h"

namespace ami {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr milliseconds kPatience = seconds(20);
// What a Send may take beyond its time-out on a loaded machine.
constexpr milliseconds kSlack = milliseconds(1000);

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Counts {
  size_t threads;
  size_t fds;
  bool operator==(const Counts&) const = default;
};

Counts Now() {
  return {Entries("/proc/self/task"), Entries("/proc/self/fd")};
}

// Waits until the counts are back at `want` (threads end a little after the
// sockets that they served).
Counts SettleTo(const Counts& want) {
  auto until = Clock::now() + kPatience;
  Counts now = Now();
  while (!(now == want) && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
    now = Now();
  }
  return now;
}

// A sanitizer's shadow memory and quarantine of freed blocks hide what the
// client gives back: resident memory is only judged in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssBoundKiB = 1L << 40;
#else
constexpr long kRssBoundKiB = 64 * 1024;
#endif

long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Reports {
 public:
  void Attach(Client& client) {
    client.OnConnect([this](int status) {
      std::lock_guard lock(mu_);
      all_.push_back(status);
      cv_.notify_all();
    });
  }
  bool WaitFor(int status, size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return static_cast<size_t>(std::count(all_.begin(), all_.end(), status)) >= count;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }
  std::vector<int> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> all_;
};

class StallTest : public ::testing::Test {
 protected:
  StallTest() : log_(logger_, {{"appname", "quillon"}}) {
    logger_.SetOutput(lines_);
    pbxsim::Options options;
    options.port = 0;
    options.secret = "s3cret";
    server_ = std::make_unique<pbxsim::Server>(options);
  }

  Settings Fast() const {
    Settings s;
    s.host = "127.0.0.1";
    s.port = std::to_string(server_->port());
    s.username = "admin";
    s.secret = "s3cret";
    s.retry_delay = milliseconds(50);
    s.action_timeout = seconds(2);
    return s;
  }

  // Time enough for a write that waits on a stalled PBX to be seen waiting.
  Settings FourSecondActions() const {
    Settings s = Fast();
    s.action_timeout = seconds(4);
    return s;
  }

  Client& Connected(Settings s) {
    client_ = std::make_unique<Client>(std::move(s), log_);
    reports_.Attach(*client_);
    client_->Connect();
    EXPECT_TRUE(reports_.WaitFor(kConnectOK, 1));
    EXPECT_TRUE(server_->WaitForLoggedIn(1, kPatience));
    return *client_;
  }

  size_t LogLines() const {
    std::string text = lines_->Text();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  logging::Logger logger_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::EntryTemplate log_;
  std::unique_ptr<pbxsim::Server> server_;
  Reports reports_;
  std::unique_ptr<Client> client_;
};

// Both stall shapes, with actions that fit the socket buffers and with
// actions that fill them: a PBX that stops reading, and one that reads and
// never answers, are told apart by nothing but the loss reason.
TEST_F(StallTest, StalledPbxEveryCallKeepsItsTimeOutAndTheConnectionIsOpenedAgain) {
  struct Case {
    const char* name;
    pbxsim::Stall stall;
    size_t value_bytes;  // the size of each action's one value
    const char* loss;    // the loss line's reason
  };
  const Case cases[] = {
      {"stops reading, small actions", pbxsim::Stall::kReads, 10, "keep-alive Ping"},
      // Senders write one at a time, and none whose time ran out while it
      // waited: whether what is written fills the buffers, so that a write
      // finds no room for a whole time-out, or the check's Ping fits and
      // goes unanswered, is the kernel's buffer sizing.
      {"stops reading, buffers full", pbxsim::Stall::kReads, 4 << 20,
       "(write: i/o timeout|keep-alive Ping got no response)"},
      {"reads, never answers", pbxsim::Stall::kAnswers, 10, "keep-alive Ping"},
      {"reads, never answers, large actions", pbxsim::Stall::kAnswers, 64 << 10, "keep-alive Ping"},
  };
  ASSERT_TRUE(server_->Start().has_value());
  const Settings settings = Fast();
  Client& client = Connected(settings);
  ASSERT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
  const Counts baseline = SettleTo(Now());
  const long rss_before = RssKiB();

  size_t logins = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t log_from = lines_->Text().size();
    server_->SetStall(c.stall);
    const std::string value(c.value_bytes, 'v');
    std::atomic<bool> over_time{false};
    std::atomic<size_t> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        // Until the first failure. The connection opened again is not
        // stalled: 4 MiB actions sent on to it would only cost time, which
        // under the sanitizers ran to minutes.
        const Message action{{"Action", "UserEvent"}, {"Data", value}};
        for (int i = 0; i < 64; ++i) {
          auto started = Clock::now();
          auto reply = client.Send(action);
          if (Clock::now() - started > settings.action_timeout + kSlack) over_time = true;
          if (!reply) {
            ++failed;
            return;
          }
        }
      });
    }
    for (auto& s : senders) s.join();
    EXPECT_FALSE(over_time.load());
    EXPECT_GT(failed.load(), 0u);
    ASSERT_TRUE(reports_.WaitFor(kNetworkDisconnect, logins));
    ASSERT_TRUE(reports_.WaitFor(kConnectOK, ++logins));
    EXPECT_THAT(lines_->Text().substr(log_from),
                ::testing::ContainsRegex("lost: " + std::string(c.loss)));
    EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
    EXPECT_EQ(SettleTo(baseline), baseline);
    // What the stalled connection held is gone with it.
    EXPECT_LT(RssKiB() - rss_before, kRssBoundKiB);
  }
  std::vector<int> want;
  want.push_back(kConnectOK);
  for (size_t i = 1; i < logins; ++i) {
    want.push_back(kNetworkDisconnect);
    want.push_back(kConnectOK);
  }
  EXPECT_EQ(reports_.All(), want);
  EXPECT_THAT(lines_->Text(), HasSubstr("AMI connection to 127.0.0.1:" + Fast().port + " lost: "));
}

// Whether a Newexten event has reached the client's listeners.
class NewextenSeen {
 public:
  void Attach(Client& client) {
    client.OnEvent([this](Message& event) {
      if (event.Get("Event") != "Newexten") return;
      std::lock_guard lock(mu_);
      seen_ = true;
      cv_.notify_all();
    });
  }
  bool WaitFor(milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return seen_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false;
};

// More than the socket buffers on both ends hold: its write waits on a PBX
// that does not read.
Message HugeAction() {
  return Message{{"Action", "UserEvent"}, {"Data", std::string(16 << 20, 'v')}};
}

// While a Send's write waits on a PBX that stopped reading, events the PBX
// sends meanwhile still reach the listener, long before that Send's time
// is up.
TEST_F(StallTest, EventsComeWhileASendWaitsToWrite) {
  ASSERT_TRUE(server_->Start().has_value());
  NewextenSeen newexten;
  newexten.Attach(Connected(FourSecondActions()));
  ASSERT_TRUE(client_->Send(Message{{"Action", "Ping"}}).has_value());

  server_->SetStall(pbxsim::Stall::kReads);
  std::atomic<bool> send_ended{false};
  std::thread sender([&] {
    client_->Send(HugeAction());
    send_ended = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(server_->Emit("Event: Newexten\nChannel: PJSIP/2401-00000001\n"), 1u);
  EXPECT_TRUE(newexten.WaitFor(seconds(2)));
  EXPECT_FALSE(send_ended.load());  // the event did not wait for the write
  sender.join();
}

// The bytes written towards a loopback port that the peer has not read yet
// (/proc/net/tcp: "local rem st tx_queue:rx_queue", addresses and counts in
// hexadecimal).
size_t BytesQueuedTowards(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  size_t queued = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (remote.size() < 4 || std::stoul(remote.substr(remote.size() - 4), nullptr, 16) != port) {
      continue;
    }
    queued += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return queued;
}

// An action cut short by its sender's deadline goes out whole, ahead of
// anything else, and a sender whose deadline passes before it could write
// writes nothing: once the PBX reads again it gets the cut action and the
// keep-alive check, never the late action, and the connection stays.
TEST_F(StallTest, ALateActionIsNeverWrittenAndACutOneGoesOutWhole) {
  ASSERT_TRUE(server_->Start().has_value());
  Client& client = Connected(Fast());
  ASSERT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
  const size_t before = server_->Actions().size();

  // More than the socket buffers on both ends hold, in lines the PBX takes.
  constexpr int kLines = 20'000;
  Message cut{{"Action", "UserEvent"}, {"UserEvent", "cut"}};
  const std::string value(1000, 'v');
  for (int i = 0; i < kLines; ++i) cut.Set(fmt::format("Data{:05}", i), value);
  server_->SetStall(pbxsim::Stall::kReads);
  std::thread cutter([&] { EXPECT_FALSE(client.Send(cut).has_value()); });
  // Its write has begun once its bytes wait in the socket.
  auto until = Clock::now() + kPatience;
  while (BytesQueuedTowards(server_->port()) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GT(BytesQueuedTowards(server_->port()), 0u);
  EXPECT_FALSE(client.Send(Message{{"Action", "UserEvent"}, {"UserEvent", "late"}}).has_value());
  cutter.join();
  server_->SetStall(pbxsim::Stall::kNone);

  auto since = [&] {
    auto all = server_->Actions();
    return std::vector<pbxsim::ActionBlock>(all.begin() + static_cast<long>(before), all.end());
  };
  until = Clock::now() + kPatience;
  while (since().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  auto got = since();
  // Every byte written before the first check's has arrived with it; the
  // check may come twice (both failures ask for it).
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].Get("UserEvent"), "cut");
  EXPECT_EQ(got[0].lines.size(), kLines + 3u);  // Action, UserEvent, ActionID
  EXPECT_EQ(got[0].Get(fmt::format("Data{:05}", kLines - 1)), value);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].Get("Action"), "Ping");
  EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
  EXPECT_EQ(reports_.All(), std::vector<int>{kConnectOK});
}

// A single slow answer from a PBX that still answers Pings costs that action
// only.
TEST_F(StallTest, OneSlowAnswerKeepsTheConnection) {
  ASSERT_TRUE(server_->Start().has_value());
  Settings s = Fast();
  s.action_timeout = milliseconds(300);
  Client& client = Connected(s);
  server_->SetAnswer("Originate", {.kind = pbxsim::Answer::Kind::kNone});
  auto reply = client.Send(Message{{"Action", "Originate"}, {"Channel", "Local/0500"}});
  ASSERT_FALSE(reply.has_value());
  auto until = Clock::now() + kPatience;
  while (server_->Actions().back().Get("Action") != "Ping" && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(server_->Actions().back().Get("Action"), "Ping");  // the check
  std::this_thread::sleep_for(s.action_timeout * 2);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(reports_.All(), std::vector<int>{kConnectOK});
  EXPECT_TRUE(client.Send(Message{{"Action", "Ping"}}).has_value());
}

// A list that never ends: the action fails as soon as it outgrows its bound,
// long before its time-out, the rest of the list is dropped without a line
// per event, and memory stays bounded; the connection stays and a list of
// normal size afterwards is whole.
TEST_F(StallTest, EndlessListFailsAtItsBoundAndCostsBoundedMemoryAndLog) {
  struct Case {
    const char* name;
    size_t max_events;
    size_t max_bytes;
  };
  const Case cases[] = {
      {"event bound", 2000, size_t{64} << 20},
      {"byte bound", 1'000'000, size_t{1} << 20},
  };
  server_->SetChannels({{.name = "PJSIP/2401-00000001", .caller_id_num = "2401"}});
  ASSERT_TRUE(server_->Start().has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Fast();
    s.action_timeout = seconds(10);
    s.max_list_events = c.max_events;
    s.max_list_bytes = c.max_bytes;
    Client& client = Connected(s);
    const Counts baseline = SettleTo(Now());
    const long rss_before = RssKiB();
    const size_t lines_before = LogLines();

    server_->SetAnswer("CoreShowChannels", {.kind = pbxsim::Answer::Kind::kEndless});
    auto started = Clock::now();
    auto reply = client.Send(Message{{"Action", "CoreShowChannels"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error().message(), HasSubstr("action list too long, actionID: "));
    EXPECT_LT(Clock::now() - started, s.action_timeout);
    // The list goes on meanwhile; the client reads and drops it.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LT(RssKiB() - rss_before, kRssBoundKiB);
    EXPECT_LT(LogLines() - lines_before, 10u);
    EXPECT_TRUE(client.Connected());

    server_->SetAnswer("CoreShowChannels", {});
    server_->Drop();  // ends the endless list with its session
    ASSERT_TRUE(server_->WaitForLoggedIn(1, kPatience));
    auto until = Clock::now() + kPatience;
    while (!client.Connected() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    auto list = client.Send(Message{{"Action", "CoreShowChannels"}});
    ASSERT_TRUE(list.has_value()) << list.error().message();
    ASSERT_EQ(list->events.size(), 2u);
    EXPECT_EQ(list->events.back().Get("Event"), "CoreShowChannelsComplete");
    EXPECT_EQ(SettleTo(baseline), baseline);
    client_.reset();
    reports_.Clear();
  }
}

}  // namespace
}  // namespace ami
