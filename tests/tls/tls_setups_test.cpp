// The AMI client over TLS, end to end, against the PBX simulator speaking
// TLS, a relay of another maker (stunnel4) that asks for a client
// certificate, and peers that do not answer TLS. Certificates are made for
// each run by the openssl command (make-certs.sh). Between the client and
// the peer sits a tap that records what the client sent, so each case also
// shows that nothing left the client in the clear. Each case runs in a
// private network namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "pkg/ami/client.h"
#include "pkg/log/memory_writer.h"
#include "pkg/net/tcp.h"
#include "tests/env/temp_dir.h"
#include "tests/process/child_process.h"
#include "tests/support/mariadb_server.h"
#include "tools/pbxsim/server.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUser[] = "gateway-ami";
constexpr char kSecret[] = "Tq4-tls-secret";
constexpr uint16_t kRelayPort = 5039;
constexpr milliseconds kPatience = seconds(20);

// The folder of certificates, made once for all cases of the run.
const testenv::TempDir& Certs() {
  static const testenv::TempDir dir;
  static const bool made = [] {
    const std::string command = std::string("sh ") + TLS_MAKE_CERTS + " " + dir.path();
    return std::system(command.c_str()) == 0;
  }();
  if (!made) std::abort();
  return dir;
}

std::string Cert(const std::string& name) {
  return Certs() / name;
}

// A TCP relay in front of the peer that keeps every byte the client sent
// and counts the connections it took.
class Tap {
 public:
  explicit Tap(uint16_t target) : target_(target) {
    auto fd = netx::ListenTcp("127.0.0.1", 0);
    if (!fd) std::abort();
    listen_ = std::move(*fd);
    thread_ = std::thread([this] { Run(); });
  }
  ~Tap() {
    stop_.Signal();
    thread_.join();
  }

  uint16_t port() const { return netx::LocalPort(listen_.get()); }
  std::string Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Connections() const { return connections_.load(); }

 private:
  void Run() {
    std::vector<std::thread> pumps;
    for (;;) {
      if (!netx::WaitReadable(listen_.get(), netx::Deadline::max(), &stop_)) break;
      auto client = netx::Accept(listen_.get());
      if (!client) continue;
      ++connections_;
      auto peer = netx::DialTcp("127.0.0.1", target_);
      if (!peer) continue;  // the client sees its connection closed
      pumps.emplace_back([this, c = std::move(*client), p = std::move(*peer)]() mutable {
        Pump(std::move(c), std::move(p));
      });
    }
    for (auto& p : pumps) p.join();
  }

  void Pump(netx::Fd client, netx::Fd peer) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{client.get(), POLLIN, 0}, {peer.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (i == 0) {
          std::lock_guard lock(mu_);
          sent_.append(buf, static_cast<size_t>(n));
        }
        if (!netx::SendAll(fds[1 - i].fd, std::string_view(buf, n), netx::Deadline::max())) return;
      }
    }
  }

  const uint16_t target_;
  netx::Fd listen_;
  netx::Wakeup stop_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string sent_;
  std::atomic<size_t> connections_{0};
};

// A peer that takes TCP connections and never says a word.
class SilentPeer {
 public:
  SilentPeer() {
    auto fd = netx::ListenTcp("127.0.0.1", 0);
    if (!fd) std::abort();
    listen_ = std::move(*fd);
    thread_ = std::thread([this] {
      while (netx::WaitReadable(listen_.get(), netx::Deadline::max(), &stop_)) {
        if (auto fd = netx::Accept(listen_.get())) held_.push_back(std::move(*fd));
      }
    });
  }
  ~SilentPeer() {
    stop_.Signal();
    thread_.join();
  }
  uint16_t port() const { return netx::LocalPort(listen_.get()); }

 private:
  netx::Fd listen_;
  netx::Wakeup stop_;
  std::thread thread_;
  std::vector<netx::Fd> held_;
};

// stunnel4 on 127.0.0.1:5039 in front of the plain PBX simulator, asking
// every client for a certificate by ca.pem.
class Relay {
 public:
  explicit Relay(uint16_t pbx_port) {
    const std::string conf =
        dir_.Write("stunnel.conf", fmt::format(R"(foreground = yes
pid =
debug = 5
[ami]
accept = 127.0.0.1:{}
connect = 127.0.0.1:{}
cert = {}
key = {}
CAfile = {}
verifyChain = yes
requireCert = yes
)",
                                               kRelayPort, pbx_port, Cert("server.pem"),
                                               Cert("server.key"), Cert("ca.pem")));
    testproc::Options options;
    options.argv = {"/usr/bin/stunnel4", conf};
    process_ = std::make_unique<testproc::ChildProcess>(options);
  }
  // stunnel says so once it listens.
  bool Ready() const { return process_->WaitForStderr("Configuration successful", kPatience); }
  std::string Output() const { return process_->Stderr(); }

 private:
  testenv::TempDir dir_;
  std::unique_ptr<testproc::ChildProcess> process_;
};

enum class Peer { kPbx, kPlainPbx, kSilent, kRelay };

struct TlsSetup {
  const char* name;
  Peer peer;
  const char* served;  // the PBX simulator's certificate, for kPbx
  tls::ClientOptions client;
  // "" when the login goes through; else what the Error line says.
  const char* error;
};

// The options with the files and the pin looked up in the folder.
tls::ClientOptions Resolved(tls::ClientOptions o) {
  for (std::string* file : {&o.ca_file, &o.client_cert, &o.client_key}) {
    if (!file->empty()) *file = Cert(*file);
  }
  if (!o.pin_sha256.empty()) o.pin_sha256 = testenv::ReadFile(Cert(o.pin_sha256));
  return o;
}

std::ostream& operator<<(std::ostream& out, const TlsSetup& s) {
  return out << s.name;
}

class TlsSetups : public ::testing::TestWithParam<TlsSetup> {
 protected:
  TlsSetups() : log_(logger_, {}) { logger_.SetOutput(lines_); }

  void SetUp() override {
    ASSERT_TRUE(testsupport::InPrivateNetns()) << "run through scripts/in-netns.sh";
    ASSERT_FALSE(Certs().path().empty());
  }

  // The PBX simulator, over TLS with `served` unless empty.
  void StartPbx(const std::string& served) {
    pbxsim::Options options;
    options.port = 0;
    options.username = kUser;
    options.secret = kSecret;
    if (!served.empty()) {
      options.tls_cert = Cert(served + ".pem");
      options.tls_key = Cert(served + ".key");
    }
    pbx_ = std::make_unique<pbxsim::Server>(options);
    ASSERT_TRUE(pbx_->Start());
  }

  // Where the tap sends the client's connections.
  uint16_t TargetOf(const TlsSetup& s) {
    switch (s.peer) {
      case Peer::kPbx:
        StartPbx(s.served);
        return pbx_->port();
      case Peer::kPlainPbx:
        StartPbx("");
        return pbx_->port();
      case Peer::kSilent:
        silent_ = std::make_unique<SilentPeer>();
        return silent_->port();
      case Peer::kRelay:
        StartPbx("");
        relay_ = std::make_unique<Relay>(pbx_->port());
        EXPECT_TRUE(relay_->Ready()) << relay_->Output();
        return kRelayPort;
    }
    return 0;
  }

  ami::Settings SettingsFor(const TlsSetup& s, uint16_t port) {
    ami::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = std::to_string(port);
    settings.username = kUser;
    settings.secret = kSecret;
    settings.auth = ami::AuthKind::kPlain;  // the secret would show if anything went in the clear
    settings.connect_timeout = milliseconds(1500);
    settings.retry_delay = milliseconds(100);
    auto ctx = tls::ClientContext::Make(Resolved(s.client));
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message());
    if (ctx) settings.tls = *ctx;
    return settings;
  }

  bool WaitForLog(std::string_view needle, size_t count = 1) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      size_t n = 0;
      for (const auto& line : lines_->Lines()) n += line.find(needle) != std::string::npos;
      if (n >= count) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  logging::Logger logger_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::EntryTemplate log_;
  std::unique_ptr<pbxsim::Server> pbx_;
  std::unique_ptr<SilentPeer> silent_;
  std::unique_ptr<Relay> relay_;
};

TEST_P(TlsSetups, LogsInOrFailsWithTheReasonAndRetriesNeverInTheClear) {
  const TlsSetup& s = GetParam();
  if (s.peer == Peer::kRelay && ::access("/usr/bin/stunnel4", X_OK) != 0) {
    GTEST_SKIP() << "stunnel4 is not installed (scripts/install-deps.sh installs it)";
  }
  Tap tap(TargetOf(s));
  ASSERT_FALSE(HasFailure());
  auto client = std::make_unique<ami::Client>(SettingsFor(s, tap.port()), log_);
  client->Connect();

  if (*s.error == '\0') {
    EXPECT_TRUE(WaitForLog("AMI logged in to 127.0.0.1")) << lines_->Text();
    EXPECT_TRUE(pbx_->WaitForLoggedIn(1, kPatience));
    auto pong = client->Send(ami::Message{{"Action", "Ping"}});
    ASSERT_TRUE(pong) << pong.error().message();
    EXPECT_EQ(pong->response.Get("Response"), "Success");
  } else {
    // The reason on an Error line, then again on the next attempt.
    EXPECT_TRUE(WaitForLog(s.error, 2)) << lines_->Text();
    EXPECT_TRUE(WaitForLog("AMI reconnecting to 127.0.0.1")) << lines_->Text();
    EXPECT_GE(tap.Connections(), 2u);
    for (const auto& line : lines_->Lines()) {
      if (line.find(s.error) != std::string::npos) {
        EXPECT_THAT(line, HasSubstr("level=error"));
      }
    }
    EXPECT_THAT(lines_->Text(), Not(HasSubstr("AMI logged in")));
    if (pbx_) {
      EXPECT_EQ(pbx_->LoggedInSessions(), 0u);
    }
  }
  client.reset();
  std::cout << "[ printed  ] " << s.name << ":\n" << lines_->Text() << std::flush;

  // Nothing of the AMI conversation crossed in the clear: what the client
  // sent opens with a TLS handshake record, and holds neither an action
  // nor the user nor the secret.
  const std::string sent = tap.Sent();
  if (s.peer != Peer::kSilent || !sent.empty()) {
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], '\x16') << "not a TLS handshake record";
  }
  for (const char* clear : {"Action", "Login", kUser, kSecret}) {
    EXPECT_THAT(sent, Not(HasSubstr(clear)));
  }
  EXPECT_THAT(lines_->Text(), Not(HasSubstr(kSecret)));
}

// The client's side of a set-up: files and pins by their name in Certs().
tls::ClientOptions Trusting(std::string ca, std::string name = "", std::string pin = "",
                            std::string cert = "", std::string key = "") {
  tls::ClientOptions o;
  o.ca_file = std::move(ca);
  o.server_name = std::move(name);
  o.pin_sha256 = std::move(pin);
  o.client_cert = std::move(cert);
  o.client_key = std::move(key);
  return o;
}

const TlsSetup kSetups[] = {
    {"CaSignedRightName", Peer::kPbx, "server", Trusting("ca.pem", "pbx.test"), ""},
    {"CaSignedByIpAddress", Peer::kPbx, "ip", Trusting("ca.pem"), ""},
    {"NameOnlyByName", Peer::kPbx, "cn-only", Trusting("ca.pem", "pbx.test"), ""},
    {"NameOnlyByIp", Peer::kPbx, "cn-only", Trusting("ca.pem"),
     "certificate rejected: name mismatch (IP address mismatch)"},
    {"NameOnlyByIpWithPin", Peer::kPbx, "cn-only", Trusting("", "", "cn-only.pin"), ""},
    {"NameOnlyByIpWithPinAndCa", Peer::kPbx, "cn-only", Trusting("ca.pem", "", "cn-only.pin"), ""},
    {"PinOfAnotherKey", Peer::kPbx, "cn-only", Trusting("", "", "other.pin"),
     "certificate rejected: pin mismatch"},
    {"UnknownCa", Peer::kPbx, "server", Trusting("other-ca.pem", "pbx.test"),
     "certificate rejected: unknown CA (unable to get local issuer certificate)"},
    {"Expired", Peer::kPbx, "expired", Trusting("ca.pem", "pbx.test"),
     "certificate rejected: certificate expired (certificate has expired)"},
    {"PeerNeverAnswersTls", Peer::kSilent, "", Trusting("ca.pem"), "handshake: i/o timeout"},
    {"PlainPbx", Peer::kPlainPbx, "", Trusting("ca.pem"), "handshake failed: "},
    {"RelayWithClientCertificate", Peer::kRelay, "",
     Trusting("ca.pem", "pbx.test", "", "client.pem", "client.key"), ""},
    {"RelayWithoutClientCertificate", Peer::kRelay, "", Trusting("ca.pem", "pbx.test"),
     "certificate required"},
};

INSTANTIATE_TEST_SUITE_P(Ami, TlsSetups, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// One reader and many writers on one TLS stream: senders in Send on
// several threads while the PBX floods events, every answer paired and
// every event handed on (TSan's build checks the stream's locking).
TEST(TlsLink, SendersAndAnEventFloodShareTheStream) {
  ASSERT_TRUE(testsupport::InPrivateNetns()) << "run through scripts/in-netns.sh";
  pbxsim::Options options;
  options.port = 0;
  options.username = kUser;
  options.secret = kSecret;
  options.tls_cert = Cert("server.pem");
  options.tls_key = Cert("server.key");
  pbxsim::Server pbx(options);
  ASSERT_TRUE(pbx.Start());

  logging::Logger logger;
  logger.SetOutput(std::make_shared<logging::MemoryWriter>());
  logging::EntryTemplate log(logger, {});
  ami::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(pbx.port());
  settings.username = kUser;
  settings.secret = kSecret;
  settings.auth = ami::AuthKind::kMd5;
  auto ctx = tls::ClientContext::Make(Resolved([] {
    tls::ClientOptions o;
    o.ca_file = "ca.pem";
    o.server_name = "pbx.test";
    return o;
  }()));
  ASSERT_TRUE(ctx);
  settings.tls = *ctx;
  std::atomic<size_t> events{0};
  ami::Client client(settings, log);
  client.OnEvent([&](ami::Message& e) { events += e.Get("Event") != "FullyBooted"; });
  client.Connect();
  ASSERT_TRUE(pbx.WaitForLoggedIn(1, kPatience));
  // The PBX counts the login before the client has read its answer.
  const auto logged_in_by = std::chrono::steady_clock::now() + kPatience;
  while (!client.Connected() && std::chrono::steady_clock::now() < logged_in_by) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(client.Connected());

  constexpr size_t kEvents = 20000, kSenders = 8, kEach = 200;
  std::thread flood([&] { pbx.Flood(kEvents); });
  std::vector<std::thread> senders;
  std::atomic<size_t> answered{0};
  for (size_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      for (size_t i = 0; i < kEach; ++i) {
        auto reply = client.Send(ami::Message{{"Action", "Ping"}});
        if (reply && reply->response.Get("Response") == "Success") {
          ++answered;
        } else {
          ADD_FAILURE() << (reply ? reply->response.Get("Response") : reply.error().message());
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  flood.join();
  EXPECT_EQ(answered.load(), kSenders * kEach);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (events.load() < kEvents && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(events.load(), kEvents);
  EXPECT_TRUE(client.Connected());
}

}  // namespace
