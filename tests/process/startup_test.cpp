// Start-up and shutdown of the real daemons: a temporary working directory,
// real signals. Runs inside a private network namespace (see CMakeLists),
// where a local listener stands in for bridgewatch's console peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/process/child_process.h"

namespace {

using testproc::ChildProcess;
using testproc::TempDir;
using namespace std::chrono_literals;

// The log paths are relative, so they resolve against the child's working directory: each test
// finds its own logs under its TempDir. The text ends in a line end so that a test can append
// further settings, as the debug-level test does.
constexpr const char* kConfig =
    "asteriskAMIHost: 127.0.0.1\n"
    "asteriskAMIPort: 5038\n"
    "asteriskAMIUser: admin\n"
    "asteriskAMISecret: s3cret\n"
    "logInfoPath: logs/info.log\n"
    "logErrorPath: logs/error.log\n";

// Accepts bridgewatch's console link on 127.0.0.1:10601 and holds it open.
class ConsolePeer {
 public:
  // A failed step leaves bound_ false instead of throwing; with no socket, fd_ is -1 and bind
  // fails too. SOCK_CLOEXEC keeps the started daemon from inheriting the listener and holding the
  // port itself.
  ConsolePeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each test binds port 10601 anew, and connections of the test before may still linger in
    // TIME_WAIT; without SO_REUSEADDR bind could then fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(10601);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // There is no accept call: the kernel completes the handshake into the listen queue, so the
    // daemon's connect succeeds without a thread here, and the link stays up until the destructor
    // closes the listener.
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~ConsolePeer() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string Program(const std::string& name) {
  return testproc::BuildDir() + "/cmd/" + name + "/" + name;
}

// The two extra arguments are there to be ignored: every test here also shows that they don't
// disturb start-up. Declare the TempDir before the returned process, so that the process is
// destroyed first.
ChildProcess StartIn(const TempDir& dir, const std::string& name) {
  return ChildProcess(
      {.argv = {Program(name), "--ignored", "arguments"}, .cwd = dir.path(), .env = {}});
}

class Startup : public ::testing::TestWithParam<const char*> {
 protected:
  // ASSERT_ macros can't be used in a constructor, so the bind result is checked here; a failure
  // keeps the test body from running. As a fixture member, peer_ outlives the daemon started in
  // the body.
  void SetUp() override { ASSERT_TRUE(peer_.bound()) << "run inside a private network namespace"; }
  ConsolePeer peer_;
};

TEST(StartupConfig, MissingConfigurationEndsStartupWithFailure) {
  TempDir dir;
  ChildProcess p = StartIn(dir, "bridgewatch");
  auto st = p.Wait(10s);
  ASSERT_TRUE(st) << "still running";
  // WIFEXITED comes first because a crash by a signal must not count as the orderly failure
  // expected here.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << testproc::DescribeStatus(*st);
  EXPECT_NE(p.Stderr().find("config file not exist"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Server Start Awaiting Signal"), std::string::npos);
}

TEST_P(Startup, SignalAfterStartEndsWithExitingAndStatusZero) {
  TempDir dir;
  dir.Write("configs/config.yaml", kConfig);
  ChildProcess p = StartIn(dir, GetParam());
  // The signal may only go out after this line: sent earlier, it could meet the default action and
  // kill the process instead of ending it with status 0.
  ASSERT_TRUE(p.WaitForStderr("Server Start Awaiting Signal")) << p.Stderr();
  p.Signal(SIGTERM);
  p.Signal(SIGINT);  // a second signal changes nothing
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testproc::DescribeStatus(*st), "exit 0") << p.Stderr();
  EXPECT_NE(p.Stderr().find("Exiting"), std::string::npos) << p.Stderr();
  // In the address-sanitized build a clean stop makes LeakSanitizer's check
  // (std::_Exit skips the sanitizer's own): nothing allocated is lost.
  EXPECT_EQ(p.Stderr().find("LeakSanitizer"), std::string::npos) << p.Stderr();
}

TEST_P(Startup, SigintAlsoEndsTheWait) {
  TempDir dir;
  dir.Write("configs/config.yaml", kConfig);
  ChildProcess p = StartIn(dir, GetParam());
  ASSERT_TRUE(p.WaitForStderr("Server Start Awaiting Signal")) << p.Stderr();
  // SIGINT goes alone here, since the test above sends it only after SIGTERM and would pass
  // without a handler for it.
  p.Signal(SIGINT);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testproc::DescribeStatus(*st), "exit 0");
}

TEST_P(Startup, DebugLevelInFileStillLogsInfoToTheFiles) {
  TempDir dir;
  dir.Write("configs/config.yaml", std::string(kConfig) + "loglevel: debug\n");
  ChildProcess p = StartIn(dir, GetParam());
  ASSERT_TRUE(p.WaitForStderr("Server Start Awaiting Signal")) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(10s));
  std::string info = dir.Read("logs/info.log");
  EXPECT_NE(info.find("level=\"info\" msg=\"Server Start Awaiting Signal\""), std::string::npos)
      << info;
  EXPECT_NE(info.find("appname=\"quillon\""), std::string::npos) << info;
  // The two outputs are searched with different patterns because the file quotes the level and
  // stderr doesn't.
  EXPECT_EQ(info.find("level=\"debug\""), std::string::npos) << info;
  EXPECT_EQ(p.Stderr().find("level=debug"), std::string::npos) << p.Stderr();
}

TEST_P(Startup, BuildInformationLinesBeforeConfiguration) {
  TempDir dir;
  dir.Write("configs/config.yaml", kConfig);
  ChildProcess p = StartIn(dir, GetParam());
  ASSERT_TRUE(p.WaitForStderr("Server Start Awaiting Signal")) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(10s));
  std::string err = p.Stderr();
  // The skip comes after the daemon has ended, so leaving early abandons no running process.
  if (err.find("git commit code: ") == std::string::npos) GTEST_SKIP() << "not built from git";
  EXPECT_NE(err.find("build date: "), std::string::npos);
  EXPECT_NE(err.find("g++ version: "), std::string::npos);
  // Logged before logging is configured: never in a file, no caller fields.
  EXPECT_EQ(dir.Read("logs/info.log").find("git commit code"), std::string::npos);
  std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_EQ(first_line.find("func="), std::string::npos) << first_line;
}

TEST(StartupConfig, FolderInPlaceOfTheFileGoesOnWithEmptySettings) {
  TempDir dir;
  // The file keep inside it turns configs/config.yaml into a directory: the path exists but can't
  // be read as a file. Unlike a missing file, this is logged and start-up goes on.
  dir.Write("configs/config.yaml/keep", "");
  ConsolePeer peer;
  ChildProcess p = StartIn(dir, "bridgewatch");
  ASSERT_TRUE(p.WaitForStderr("Server Start Awaiting Signal")) << p.Stderr();
  EXPECT_NE(p.Stderr().find("read config file"), std::string::npos) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(10s));
}

// A name added here runs every TEST_P above for that daemon; it must reach the awaiting line with
// the console peer as the only listener.
INSTANTIATE_TEST_SUITE_P(Daemons, Startup, ::testing::Values("bridgewatch"));

}  // namespace
