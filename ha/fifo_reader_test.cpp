// The reader against a real FIFO and a stand-in systemctl that records
// each call: states in order, bursts, and a failed command.
#include "ha/fifo_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace ha {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder with the FIFO, the role file and a systemctl script that logs
// "start"/"stop" and takes `delay` seconds, as a real start can.
class FifoReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ha-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start(const std::string& script_body) {
    const std::string script = dir_ + "/systemctl";
    std::ofstream(script) << "#!/bin/sh\n" << script_body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    control_ = std::make_unique<TargetControl>(script);
    reader_ = std::make_unique<FifoReader>(
        ReaderSettings{dir_ + "/notify.fifo", "stcpbx", dir_ + "/role"}, *control_,
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          printed_ += line + "\n";
        });
    ASSERT_TRUE(reader_->Open());
    ASSERT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { EXPECT_TRUE(reader_->Run(stop_[0])); });
    writer_ = ::open((dir_ + "/notify.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
  }
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(writer_);
  }
  // Writes the lines in one write, as keepalived may when states come fast.
  void Send(const std::string& lines) {
    ASSERT_EQ(::write(writer_, lines.data(), lines.size()), ssize_t(lines.size()));
  }
  std::string Calls() const {
    std::ifstream file(dir_ + "/calls");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Waits until the calls end with `tail`, or 5 s.
  bool WaitCalls(const std::string& tail) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (Calls().ends_with(tail)) return true;
    }
    return false;
  }
  std::string Printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  static std::string Line(const char* state) {
    return std::string("INSTANCE \"stcpbx\" ") + state + " 100\n";
  }

  std::string dir_;
  std::unique_ptr<TargetControl> control_;
  std::unique_ptr<FifoReader> reader_;
  std::thread thread_;
  int stop_[2] = {-1, -1};
  int writer_ = -1;
  std::mutex mu_;
  std::string printed_;
};

TEST_F(FifoReaderTest, EachStateInOrderAndRepeatsLeftAlone) {
  Start("echo \"$1 $2\" >>\"$(dirname \"$0\")/calls\"");
  Send(Line("BACKUP"));
  ASSERT_TRUE(WaitCalls("stop stcpbx-active.target\n"));
  Send(Line("MASTER"));
  ASSERT_TRUE(WaitCalls("start stcpbx-active.target\n"));
  Send(Line("MASTER") + "INSTANCE \"other\" BACKUP 100\n" + "GROUP \"G\" FAULT 0\n");
  Send(Line("FAULT"));
  ASSERT_TRUE(WaitCalls("stop stcpbx-active.target\n"));
  Send(Line("STOP"));
  Send(Line("MASTER"));
  ASSERT_TRUE(WaitCalls("start stcpbx-active.target\n"));
  EXPECT_EQ(Calls(),
            "stop stcpbx-active.target\nstart stcpbx-active.target\n"
            "stop stcpbx-active.target\nstart stcpbx-active.target\n");
  auto role = ReadRoleFile(dir_ + "/role");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->role, Role::kActive);
  EXPECT_LE(std::chrono::system_clock::now() - role->since, 5s);
}

// States that come while a slow start runs wait in the FIFO; the last one
// is what runs afterwards, whatever came between.
TEST_F(FifoReaderTest, StatesDuringASlowCommandEndInTheLast) {
  Start("echo \"$1\" >>\"$(dirname \"$0\")/calls\"; [ \"$1\" = start ] && sleep 0.3; exit 0");
  Send(Line("MASTER"));
  std::this_thread::sleep_for(50ms);
  Send(Line("BACKUP"));
  Send(Line("MASTER"));
  Send(Line("FAULT"));
  ASSERT_TRUE(WaitCalls("start\nstop\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Calls(), "start\nstop\n");
  // A split line counts once it is whole.
  Send("INSTANCE \"stcpbx\" MAS");
  std::this_thread::sleep_for(50ms);
  Send("TER 100\n");
  ASSERT_TRUE(WaitCalls("start\nstop\nstart\n"));
}

// A failed command is said, and the same state named again runs again.
TEST_F(FifoReaderTest, FailedCommandIsTriedAgainOnTheNextLine) {
  Start("echo \"$1\" >>\"$(dirname \"$0\")/calls\"; exit 3");
  Send(Line("MASTER"));
  ASSERT_TRUE(WaitCalls("start\n"));
  Send(Line("MASTER"));
  ASSERT_TRUE(WaitCalls("start\nstart\n"));
  Stop();
  EXPECT_NE(Printed().find("systemctl start stcpbx-active.target failed: "), std::string::npos)
      << Printed();
  EXPECT_NE(Printed().find("exited with status 3"), std::string::npos) << Printed();
}

}  // namespace
}  // namespace ha
