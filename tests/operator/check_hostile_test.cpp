// gateway --check and bridgewatch --check against PBXs that misbehave on
// purpose: one that floods events after the login, one that answers the
// login with a line of a mebibyte, one whose greeting never ends, and one
// that accepts and never speaks. Each check ends within its deadline with
// a FAIL line that names the fault, and holds little memory throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "pkg/net/tcp.h"
#include "tests/e2e/site.h"
#include "tests/support/mariadb_server.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Under a sanitizer the process's memory is mostly the sanitizer's own:
// nothing to measure the check's by.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsOurs = false;
#else
constexpr bool kMemoryIsOurs = true;
#endif
// In KiB, the unit PeakRssKiB gives: 32 MiB. That leaves room for one message at the 1048576-byte
// limit in the expected lines, but not for a flood kept in memory.
constexpr size_t kPeakBoundKiB = 32 * 1024;
// The whole check, whatever the PBX does.
constexpr auto kDeadline = 30s;

enum class Misdeed { kFlood, kHugeLine, kEndlessGreeting, kSilent };

constexpr char kGreeting[] = "Asterisk Call Manager/9.0.0\r\n";

// A PBX on the AMI port that commits one misdeed on every connection, until
// it is destroyed.
class HostilePbx {
 public:
  // The listener is in place before the thread starts, so Serve reads listener_ without a lock,
  // and a check started after the constructor finds the port open. A failed listen is recorded as
  // a test failure, and Serve then accepts nothing.
  explicit HostilePbx(Misdeed misdeed) : misdeed_(misdeed) {
    auto listening = netx::ListenTcp("127.0.0.1", kAmiPort);
    EXPECT_TRUE(listening) << listening.error().message();
    if (listening) listener_ = std::move(*listening);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread's loops look at stop_ again after a poll of at most 50 ms, which lets join return
  // even while a peer stays connected.
  ~HostilePbx() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Also true when the peer has closed or the connection has failed, since poll reports those
  // unasked; the recv that follows then returns 0 or less and ends the caller's loop.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) == 1;
  }

  // Writes all of `bytes` unless the peer goes or the test ends.
  bool Write(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      // With MSG_NOSIGNAL a write to a closed connection is an error return; without it SIGPIPE
      // would kill the test when the check hangs up in mid-flood. MSG_DONTWAIT keeps send from
      // blocking while stop_ changes.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return !stop_;
  }

  // Reads one action; its ActionID, "" when the peer went.
  std::string ReadAction(int fd, std::string& pending) {
    while (pending.find("\r\n\r\n") == std::string::npos && !stop_) {
      if (!Readable(fd)) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string action = pending.substr(0, end);
    pending.erase(0, end + 4);
    size_t at = action.find("ActionID:");
    if (at == std::string::npos) return "";
    size_t eol = action.find("\r\n", at);
    // "ActionID:" is 9 characters, and the space after it stays in the result: "ActionID: 7" gives
    // " 7". When it is the action's last header, the cut at `end` took its line end away, so eol
    // is npos and substr takes the rest.
    return action.substr(at + 9, eol == std::string::npos ? eol : eol - at - 9);
  }

  // Keeps the connection open and throws away what arrives until the peer goes or the test ends.
  // Closing at once would show the check a lost connection instead of a silent PBX.
  void Hold(int fd) {
    while (!stop_) {
      if (!Readable(fd)) continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  void Misbehave(int fd) {
    std::string pending;
    switch (misdeed_) {
      case Misdeed::kSilent:
        Hold(fd);
        return;
      case Misdeed::kEndlessGreeting: {
        if (!Write(fd, "Asterisk Call Manager/")) return;
        // Digits that carry on the version number, so the first line never gets its line end. The
        // loop below stops when the check hangs up or stop_ is set.
        const std::string more(64 * 1024, '9');
        while (Write(fd, more)) {
        }
        return;
      }
      case Misdeed::kHugeLine: {
        if (!Write(fd, kGreeting)) return;
        std::string id = ReadAction(fd, pending);
        if (id.empty()) return;
        // The message value is 1048577 bytes, one more than the limit the FAIL line names. The
        // result is ignored because the check may hang up halfway; Hold then notices that.
        Write(fd, "Response: Success\r\nActionID: " + id +
                      "\r\nMessage: " + std::string((1 << 20) + 1, 'x') + "\r\n\r\n");
        Hold(fd);
        return;
      }
      case Misdeed::kFlood: {
        if (!Write(fd, kGreeting)) return;
        std::string id = ReadAction(fd, pending);
        if (id.empty()) return;
        if (!Write(fd, "Response: Success\r\nActionID: " + id +
                           "\r\nMessage: Authentication accepted\r\n\r\n")) {
          return;
        }
        // One batch of 500 events, built once and sent over and over. Nothing is read after the
        // login, so the check's ListCommands stays unanswered while events keep coming.
        std::string events;
        for (int i = 0; i < 500; ++i) {
          events +=
              "Event: Newexten\r\nPrivilege: dialplan,all\r\nChannel: PJSIP/2401-00000001\r\n"
              "Context: default\r\nExtension: 2311\r\nApplication: Dial\r\n"
              "Uniqueid: 1700000000." +
              std::to_string(i) + "\r\n\r\n";
        }
        while (Write(fd, events)) {
        }
        return;
      }
    }
  }

  void Serve() {
    while (!stop_) {
      if (!listener_ || !Readable(listener_.get())) continue;
      auto conn = netx::Accept(listener_.get());
      if (conn) Misbehave(conn->get());
    }
  }

  const Misdeed misdeed_;
  netx::Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  Misdeed misdeed;
  std::vector<std::string> lines;  // each must be in the output
};

// The leading "\n" ties a text to the start of an output line. The flood's FAIL line is matched in
// pieces, because the action list differs between the two programs and the number of events
// differs from run to run.
const Case kCases[] = {
    {"flood",
     Misdeed::kFlood,
     {"\nok   PBX login as admin (plain)\n", "\nFAIL PBX actions ",
      " allowed for admin: no answer to ListCommands within 10 s (",
      " events came meanwhile) — check that the PBX answers manager actions\n",
      "\nok   PBX sends events to admin\n"}},
    {"mebibyte line",
     Misdeed::kHugeLine,
     {"\nFAIL PBX login as admin: the PBX sent a message of more than 1048576 bytes — check that "
      "asteriskAMIHost and asteriskAMIPort name the PBX's manager interface\n",
      "\nskip PBX sends events to admin: no login\n"}},
    {"endless greeting",
     Misdeed::kEndlessGreeting,
     {"\nFAIL PBX 127.0.0.1:5038 greeting: the first line runs past 1048576 bytes without a line "
      "end — asteriskAMIPort must name the manager interface's port, not another service\n",
      "\nskip PBX login as admin: no AMI greeting\n"}},
    {"never speaks",
     Misdeed::kSilent,
     {"\nFAIL PBX 127.0.0.1:5038 greeting: no greeting within 10 s — asteriskAMIPort must name "
      "the manager interface's port, not another service\n",
      "\nskip PBX login as admin: no AMI greeting\n"}},
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class HostilePbxCheck : public ::testing::TestWithParam<std::tuple<bool, Case>> {
 protected:
  void SetUp() override { ASSERT_TRUE(InPrivateNetns()) << "run through scripts/in-netns.sh"; }
};

TEST_P(HostilePbxCheck, EndsInTimeWithAFailLineAndLittleMemory) {
  const auto& [gateway, c] = GetParam();
  testsupport::MariaDbServer db;
  if (gateway) {
    auto started = db.Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  // The fixed peer, like the database for gateway, is up and healthy, so that the count of exactly
  // one FAIL line below can hold.
  StcSim peer(gateway ? StcSim::Role::kStc : StcSim::Role::kConsole);
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  HostilePbx pbx(c.misdeed);

  testproc::TempDir dir;
  dir.Write("configs/config.yaml", SiteConfig());
  testproc::Options options;
  options.argv = {gateway ? GatewayPath() : BridgewatchPath(), "--check"};
  options.cwd = dir.path();
  const auto began = Clock::now();
  testproc::ChildProcess check(options);
  // Waits 10 s beyond the deadline, so that a check that is merely late still ends here and is
  // reported with its time and its output.
  auto status = check.Wait(kDeadline + 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  ASSERT_TRUE(status) << "still running after " << took.count() << " ms";
  const std::string out = check.Stdout();
  EXPECT_LT(took, kDeadline) << out;
  ASSERT_TRUE(WIFEXITED(*status)) << testproc::DescribeStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1) << out;
  for (const auto& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
  // Only the PBX is at fault.
  EXPECT_EQ(Occurrences(out, "\nFAIL "), 1u) << out;

  const size_t peak = check.PeakRssKiB().value_or(0);
  std::printf("%s --check, %s: %lld ms, peak RSS %zu KiB\n", gateway ? "gateway" : "bridgewatch",
              c.name, static_cast<long long>(took.count()), peak);
  if (kMemoryIsOurs) EXPECT_LT(peak, kPeakBoundKiB);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePbxCheck,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "mebibyte line" for gateway becomes "gateway_mebibyte_line".
                           std::string name = std::get<0>(info.param) ? "gateway_" : "bridgewatch_";
                           for (const char* p = std::get<1>(info.param).name; *p != '\0'; ++p) {
                             name += *p == ' ' ? '_' : *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace e2e
