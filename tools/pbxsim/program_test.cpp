// The pbxsim program as scripts use it: flags, standard input commands, the
// control socket, the actions log, and how it ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/pbxsim/raw_peer.h"

namespace pbxsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::StartsWith;

// Looks below the working directory when BUILD_DIR is unset.
std::string ProgramPath() {
  const char* build = std::getenv("BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/pbxsim/pbxsim";
}

// The program as a child process, its standard input and output piped.
class Program {
 public:
  // Starts the program with `args` after its path. If the exec fails, the child leaves with 127,
  // which Wait then returns; _exit keeps it from running the test process's exit handlers.
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec drops the child's original pipe ends, while the copies made by dup2 stay open.
    // Otherwise the child would hold a write end of its own input and never see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string path = ProgramPath();
      // Holds pointers into `path` and `args`, which must stay unchanged until the exec; the null
      // pointer marks the end of the list.
      std::vector<char*> argv{path.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Kills a child that is still running, so a test that stops at a failed assertion leaves no
  // process behind, and then waits to reap it.
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseInput();
    ::close(stdout_);
  }

  void Send(std::string_view text) {
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    // Makes a second call harmless: tests close the input themselves and the destructor does so
    // again.
    stdin_ = -1;
  }
  // Reads standard output up to and including `until`.
  std::string ReadUntil(std::string_view until, milliseconds timeout = seconds(20)) {
    // One deadline covers the whole call, however many reads it takes. On a timeout, an error or
    // the end of output, the caller gets whatever had arrived, which then fails its comparison.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(until) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    size_t at = out_.find(until);
    size_t end = at == std::string::npos ? out_.size() : at + until.size();
    std::string text = out_.substr(0, end);
    // Text after the match stays for the next call, since one read may bring several answers at
    // once.
    out_.erase(0, end);
    return text;
  }
  // The port printed after `label` ("listening 127.0.0.1:", "control 127.0.0.1:").
  uint16_t PortAfter(std::string_view label) {
    // Uses up one line of output, so ports must be asked for in the order the program prints them.
    // Gives 0 when that line lacks the label.
    std::string line = ReadUntil("\n");
    size_t at = line.find(label);
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(at + label.size())));
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not end in time.
  int Wait(milliseconds timeout = seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Asks without blocking, every 10 ms, so that the deadline can be kept.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Keeps the destructor from signalling a process id that was already reaped and may belong to
    // another process.
    exited_ = true;
    // A death by signal is shown as a shell does: SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string out_;
};

// Reads the greeting line, the login answer and the FullyBooted event, so the next read by the
// test begins with what the test itself caused.
void LogIn(RawPeer& peer, std::string_view secret) {
  peer.ReadUntil("\r\n");
  peer.Write("Action: Login\r\nUsername: admin\r\nSecret: " + std::string(secret) +
             "\r\nActionID: l\r\n\r\n");
  EXPECT_THAT(peer.ReadUntil("\r\n\r\n"), StartsWith("Response: Success\r\nActionID: l\r\n"));
  EXPECT_THAT(peer.ReadUntil("\r\n\r\n"), StartsWith("Event: FullyBooted\r\n"));
}

TEST(PbxsimProgramTest, HelpAndBadOptions) {
  Program help({"--help"});
  std::string text = help.ReadUntil("end the simulator\n");
  EXPECT_EQ(help.Wait(), 0);
  for (const char* flag : {"--listen", "--port", "--secret", "--actions-log", "--events",
                           "--control-port", "answer ACTION", "down [SECONDS]", "flood N"}) {
    EXPECT_THAT(text, HasSubstr(flag));
  }
  Program bad({"--no-such-flag"});
  // A wrong option must end the program with status 2, apart from the 127 of a failed exec.
  EXPECT_EQ(bad.Wait(), 2);
}

TEST(PbxsimProgramTest, StandardInputCommandsAndActionsLog) {
  std::string log = ::testing::TempDir() + "/pbxsim-program-actions.log";
  // A log left by an earlier run must not count in the comparison at the end.
  std::filesystem::remove(log);
  // Port 0 lets the system choose a free port, which is then read from the output.
  Program sim({"--port", "0", "--secret", "pw", "--actions-log", log});
  uint16_t port = sim.PortAfter("listening 127.0.0.1:");
  ASSERT_NE(port, 0);
  RawPeer peer(port);
  LogIn(peer, "pw");
  // The event below goes to the sessions present at that moment; waiting for this one makes "sent
  // to 1" certain.
  sim.Send("wait-sessions 1\n");
  EXPECT_EQ(sim.ReadUntil("ok\n"), "ok\n");
  // The blank line ends the event. Lines go in with LF and reach the peer with CRLF.
  sim.Send("event\nEvent: Custom\nFoo: bar\n\n");
  EXPECT_EQ(sim.ReadUntil("ok\n"), "sent to 1\nok\n");
  EXPECT_EQ(peer.ReadUntil("\r\n\r\n"), "Event: Custom\r\nFoo: bar\r\n\r\n");
  sim.Send("channel PJSIP/2401-1 2401 2311\nanswer Redirect error nope\n");
  EXPECT_EQ(sim.ReadUntil("ok\nok\n"), "ok\nok\n");
  peer.Write("Action: Redirect\r\nActionID: r\r\nChannel: PJSIP/2401-1\r\n\r\n");
  EXPECT_EQ(peer.ReadUntil("\r\n\r\n"), "Response: Error\r\nActionID: r\r\nMessage: nope\r\n\r\n");
  // A hint follows its device's channel.
  sim.Send("hint 2401\nhint 2402 unavailable\n");
  EXPECT_EQ(sim.ReadUntil("ok\nok\n"), "ok\nok\n");
  peer.Write("Action: ExtensionStateList\r\nActionID: e\r\n\r\n");
  const std::string states = peer.ReadUntil("ListItems: 2\r\n\r\n");
  // 2401 was given no state: it is in use because of the channel opened above. 2402 shows the
  // state named in its command.
  EXPECT_THAT(states, HasSubstr("Exten: 2401\r\nContext: default\r\nHint: PJSIP/2401\r\n"
                                "Status: 1\r\nStatusText: InUse\r\n"));
  EXPECT_THAT(states, HasSubstr("Exten: 2402\r\nContext: default\r\nHint: PJSIP/2402\r\n"
                                "Status: 4\r\nStatusText: Unavailable\r\n"));
  sim.Send("actions\n");
  std::string actions = sim.ReadUntil("ok\n");
  EXPECT_THAT(actions, HasSubstr("Secret: ********\n"));
  EXPECT_THAT(actions, HasSubstr("Action: Redirect\nActionID: r\nChannel: PJSIP/2401-1\n\n"));
  // The password must not appear anywhere in the list, not only be masked in its own header.
  EXPECT_THAT(actions, Not(HasSubstr("pw")));
  sim.Send("down\n");
  EXPECT_EQ(sim.ReadUntil("ok\n"), "ok\n");
  EXPECT_FALSE(RawPeer(port).connected());
  sim.Send("up\n");
  EXPECT_EQ(sim.ReadUntil("ok\n"), "ok\n");
  EXPECT_TRUE(RawPeer(port).connected());
  sim.Send("bogus\n");
  EXPECT_THAT(sim.ReadUntil("\n"), StartsWith("error: "));
  sim.CloseInput();  // the end of input ends it
  EXPECT_EQ(sim.Wait(), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // Cutting the 3 characters of the final "ok\n" leaves just the actions, which the file must
  // match. It is read after the program has ended, when its writing is over.
  EXPECT_EQ(text.str(), actions.substr(0, actions.size() - 3));
}

TEST(PbxsimProgramTest, ControlSocketAndSignal) {
  Program sim({"--port", "0", "--control-port", "0"});
  uint16_t port = sim.PortAfter("listening 127.0.0.1:");
  uint16_t control_port = sim.PortAfter("control 127.0.0.1:");
  ASSERT_NE(port, 0);
  ASSERT_NE(control_port, 0);
  sim.CloseInput();  // with a control port the program stays
  RawPeer control(control_port);
  control.Write("sessions\n");
  EXPECT_EQ(control.ReadUntil("ok\n"), "0\nok\n");
  RawPeer peer(port);
  LogIn(peer, "s3cret");
  control.Write("answer Ping error busy\nflood 100\n");
  EXPECT_EQ(control.ReadUntil("ok\n"), "ok\n");
  // Two commands went in one write and each has its own answer; the 1 is the number of sessions
  // flooded.
  EXPECT_EQ(control.ReadUntil("ok\n"), "flooded 1\nok\n");
  // The events lie ahead of the Ping's answer in the stream and must be read first.
  for (int i = 0; i < 100; ++i) EXPECT_THAT(peer.ReadUntil("\r\n\r\n"), StartsWith("Event: "));
  peer.Write("Action: Ping\r\nActionID: p\r\n\r\n");
  EXPECT_EQ(peer.ReadUntil("\r\n\r\n"), "Response: Error\r\nActionID: p\r\nMessage: busy\r\n\r\n");
  sim.Signal(SIGTERM);
  // The signal must lead to an orderly end: dying from it would show as 143, that is 128 + 15.
  EXPECT_EQ(sim.Wait(), 0);
}

// The faults a client must survive: a list without end, a PBX that stops
// reading, one that reads and never answers; "stall off" ends a stall.
TEST(PbxsimProgramTest, EndlessListAndStalls) {
  Program sim({"--port", "0"});
  uint16_t port = sim.PortAfter("listening 127.0.0.1:");
  ASSERT_NE(port, 0);
  RawPeer peer(port);
  LogIn(peer, "s3cret");
  sim.Send("wait-sessions 1\nanswer CoreShowChannels endless\n");
  EXPECT_EQ(sim.ReadUntil("ok\nok\n"), "ok\nok\n");
  peer.Write("Action: CoreShowChannels\r\nActionID: c\r\n\r\n");
  EXPECT_EQ(peer.ReadUntil("\r\n\r\n"),
            "Response: Success\r\nActionID: c\r\nEventList: start\r\n"
            "Message: Channels will follow\r\n\r\n");
  // An endless list can only be sampled; 500 items without a closing event stand for it.
  for (int i = 0; i < 500; ++i) {
    ASSERT_THAT(peer.ReadUntil("\r\n\r\n"),
                StartsWith("Event: CoreShowChannel\r\nActionID: c\r\n"));
  }

  struct Case {
    const char* stall;
    // Whether the Ping shows up in the actions list during the stall: no when it is left unread,
    // yes when it is read but gets no answer.
    bool recorded_while_stalled;
  };
  for (const Case& c : {Case{"reads", false}, Case{"answers", true}}) {
    SCOPED_TRACE(c.stall);
    RawPeer quiet(port);
    LogIn(quiet, "s3cret");
    // Two sessions, because `peer` from above is still connected beside `quiet`.
    sim.Send("wait-sessions 2\nstall " + std::string(c.stall) + "\n");
    EXPECT_EQ(sim.ReadUntil("ok\nok\n"), "ok\nok\n");
    quiet.Write("Action: Ping\r\nActionID: s\r\n\r\n");
    // Silence is the expected result, so this waits out its full time and is kept short.
    EXPECT_EQ(quiet.ReadUntil("\r\n\r\n", std::chrono::milliseconds(300)), "");
    sim.Send("actions\n");
    EXPECT_EQ(sim.ReadUntil("ok\n").find("ActionID: s\n") != std::string::npos,
              c.recorded_while_stalled);
    sim.Send("stall off\n");
    EXPECT_EQ(sim.ReadUntil("ok\n"), "ok\n");
    quiet.Write("Action: Ping\r\nActionID: t\r\n\r\n");
    // Unstalled reading takes up the Ping it had left; a muted session's
    // Ping stays unanswered.
    std::string answers = quiet.ReadUntil("ActionID: t\r\n");
    EXPECT_EQ(answers.find("ActionID: s\r\n") != std::string::npos, !c.recorded_while_stalled);
  }
  sim.Send("stall sideways\n");
  EXPECT_EQ(sim.ReadUntil("\n"), "error: stall takes reads, answers or off\n");
  sim.CloseInput();
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace pbxsim
