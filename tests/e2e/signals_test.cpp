// SIGTERM and SIGINT: while gateway is still starting (stuck on a database
// that does not answer, or on an STC that never takes the connection) they
// end it at once, without "Exiting"; once both daemons run, the first one
// ends each with "Exiting" and status 0.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Resumes a stopped process when it goes out of scope.
class ContinueLater {
 public:
  explicit ContinueLater(pid_t pid) : pid_(pid) {}
  ~ContinueLater() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// Listens on the STC's address but never accepts: once one connection
// waits in its queue, every further handshake goes unanswered.
class DeafStc {
 public:
  DeafStc() {
    listener_ = Socket();
    sockaddr_in addr = Stc();
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 0) == 0;
    filler_ = Socket();
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          WaitUntil([&] { return Queued() >= 1; });
  }
  ~DeafStc() {
    ::close(filler_);
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  static int Socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  static sockaddr_in Stc() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6090);
    addr.sin_addr.s_addr = htonl(0xC0A8110E);  // 192.168.17.14
    return addr;
  }
  // Connections waiting to be accepted.
  unsigned Queued() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
  }

  int listener_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

enum class Stuck { kOnTheDatabase, kOnTheStc };
void PrintTo(Stuck s, std::ostream* os) {
  *os << (s == Stuck::kOnTheDatabase ? "database" : "stc");
}

class SignalDuringStartup : public ::testing::TestWithParam<Stuck> {};

TEST_P(SignalDuringStartup, EndsTheProcessWithoutExiting) {
  ASSERT_TRUE(InPrivateNetns()) << "run through scripts/in-netns.sh";
  testsupport::MariaDbServer db;
  auto started = db.Start();
  ASSERT_TRUE(started) << started.error().message();
  auto pbx = StartPbx();
  ASSERT_TRUE(pbx);

  std::optional<ContinueLater> resume;
  std::optional<DeafStc> deaf;
  std::optional<StcSim> stc;
  if (GetParam() == Stuck::kOnTheDatabase) {
    // The server's kernel still completes the handshake; the server never
    // greets.
    ASSERT_EQ(::kill(db.pid(), SIGSTOP), 0);
    resume.emplace(db.pid());
    stc.emplace(StcSim::Role::kStc);
    ASSERT_TRUE(stc->Ready());
  } else {
    deaf.emplace();
    ASSERT_TRUE(deaf->ok());
  }

  Daemon gateway(GatewayPath());
  gateway.Start();
  if (GetParam() == Stuck::kOnTheDatabase) {
    ASSERT_TRUE(WaitUntil([] { return TcpSocketTo("127.0.0.1", 3306, kTcpEstablished); }));
  } else {
    ASSERT_TRUE(WaitUntil([] { return TcpSocketTo("192.168.17.14", 6090, kTcpSynSent); }))
        << gateway.Stderr();
  }
  EXPECT_TRUE(gateway.process().Running());
  auto status = gateway.Terminate();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(testproc::DescribeStatus(*status), "signal " + std::to_string(SIGTERM));
  EXPECT_THAT(gateway.Stderr(), Not(HasSubstr("Server Start Awaiting Signal")));
  EXPECT_THAT(gateway.Stderr(), Not(HasSubstr("Exiting")));
  if (stc) {
    EXPECT_THAT(stc->Output(), Not(HasSubstr("connected")));
  }
  EXPECT_EQ(pbx->AcceptedConnections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gateway, SignalDuringStartup,
                         ::testing::Values(Stuck::kOnTheDatabase, Stuck::kOnTheStc),
                         [](const auto& info) {
                           return info.param == Stuck::kOnTheDatabase ? "StuckOnTheDatabase"
                                                                      : "StuckOnTheStc";
                         });

class SignalAfterStartup : public SiteTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalAfterStartup, EndsWithExitingAndStatusZero) {
  StartDaemons();
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    ASSERT_TRUE(d->WaitStderr("msg=\"Server Start Awaiting Signal\"")) << d->Stderr();
    d->process().Signal(GetParam());
    d->process().Signal(GetParam() == SIGINT ? SIGTERM : SIGINT);  // changes nothing
  }
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    auto status = d->process().Wait(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0");
    // The process may end before its last line is collected.
    EXPECT_TRUE(d->process().WaitForStderr("msg=Exiting", 5s)) << d->Stderr();
    const std::string err = d->Stderr();
    EXPECT_EQ(Occurrences(err, "msg=Exiting"), 1u) << err;
    EXPECT_LT(err.find("Server Start Awaiting Signal"), err.find("msg=Exiting"));
  }
}

INSTANTIATE_TEST_SUITE_P(BothDaemons, SignalAfterStartup, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "Sigterm" : "Sigint";
                         });

}  // namespace
}  // namespace e2e
