/*
 * Builds the expected log entries, loopback sockets, database layer and AMI session that gateway
 * tests run against. The constructors return no error: a link or engine that could not be made
 * stays null, so a test checks the pointer or ok() before using it. The simulator starts only in
 * Start, which then points a client at the port it got and waits for the login. An action count
 * read before a step and passed back later selects just what arrived since.
 */
#include "tests/gateway/gateway_testing.h"

#include <poll.h>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"
#include "tests/support/mariadb_server.h"

namespace gwtest {

LogEntry Info(std::string message) {
  return {logging::Level::Info, std::move(message), true};
}
LogEntry BareInfo(std::string message) {
  return {logging::Level::Info, std::move(message), false};
}
LogEntry Error(std::string message) {
  return {logging::Level::Error, std::move(message), true};
}

std::vector<LogEntry> EntryCapture::Entries() const {
  return capture_.Entries();
}

std::vector<LogEntry> EntryCapture::Starting(const std::string& prefix) const {
  std::vector<LogEntry> out;
  for (LogEntry& e : Entries()) {
    if (e.message.starts_with(prefix)) out.push_back(std::move(e));
  }
  return out;
}

StcPeer::StcPeer() {
  netx::testing::LoopbackListener listener;
  auto dialled = netx::DialTcp("127.0.0.1", listener.port());
  auto accepted = listener.Accept();
  // Both ends are set or neither is, so a test that finds link non-null has peer as well.
  if (dialled && accepted) {
    link = std::make_shared<netx::Link>(std::move(*dialled));
    peer = std::move(*accepted);
  }
}

errors::Result<std::vector<uint8_t>> StcPeer::ReadFrame(std::chrono::milliseconds timeout) {
  return netx::testing::ReadExactly(peer.get(), 14, timeout);
}

bool StcPeer::Silent(std::chrono::milliseconds quiet) {
  // poll gives 0 only on a timeout; data, a hang-up and an error all count as not silent.
  pollfd p{.fd = peer.get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

UseDatabase::UseDatabase() {
  auto engine = sqlx::Engine::Open(testsupport::MariaDbServer::DaemonDsn());
  if (!engine) return;
  engine_ = std::move(*engine);
  engine_->SetLogger(sqlx::NullLogger());
}

Pbx::Pbx() {
  pbxsim::Options options;
  options.port = 0;
  server_ = std::make_unique<pbxsim::Server>(options);
}

Pbx::~Pbx() {
  client_.reset();
  server_->Stop();
}

errors::Status Pbx::Start() {
  if (auto started = server_->Start(); !started) return started;
  ami::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(server_->port());
  settings.username = "admin";
  settings.secret = "s3cret";
  client_ = std::make_unique<ami::Client>(settings, logging::ProcessLogger());
  client_->Connect();
  if (!server_->WaitForLoggedIn(1, 10s) ||
      !netx::testing::WaitUntil([&] { return client_->Connected(); })) {
    return errors::Fail("the AMI client did not log in to the PBX simulator");
  }
  return {};
}

std::vector<pbxsim::ActionBlock> Pbx::ActionsSince(size_t from) const {
  auto all = server_->Actions();
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

size_t Pbx::ActionCount() const {
  return server_->Actions().size();
}

std::map<std::string, std::string> Headers(const pbxsim::ActionBlock& action) {
  std::map<std::string, std::string> out;
  for (const std::string& line : action.lines) {
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Everything after the first colon is kept, a leading space included; a line without a colon
    // gives an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (name == "ActionID") continue;
    std::string key = name;
    // With Variable and Variable#2 taken, n reaches 3 and the key becomes Variable#3.
    for (int n = 2; out.contains(key); ++n) key = name + "#" + std::to_string(n);
    out.emplace(key, value);
  }
  return out;
}

}  // namespace gwtest
