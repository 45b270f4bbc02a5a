// Every thread the daemons start says its role in its name, as ps -L and
// top -H show it (/proc/PID/task/TID/comm): only the main thread keeps the
// program's name. Both daemons run against the simulators with their
// metrics listeners on.
#include <dirent.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

// Each thread's name by its id.
std::map<pid_t, std::string> ThreadNames(pid_t pid) {
  std::map<pid_t, std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names[std::stoi(entry->d_name)] = name;
  }
  ::closedir(dir);
  return names;
}

std::string WithMetrics(uint16_t port) {
  return SiteConfig() + "metricsListen: 127.0.0.1:" + std::to_string(port) + "\n";
}

class ThreadNamesTest : public SiteTest {};

TEST_F(ThreadNamesTest, OnlyTheMainThreadKeepsTheProgramsName) {
  Daemon gateway(GatewayPath(), WithMetrics(9464));
  Daemon bridgewatch(BridgewatchPath(), WithMetrics(9465));
  gateway.Start();
  bridgewatch.Start();
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  ASSERT_TRUE(bridgewatch.WaitStderr("msg=\"ami callback\"")) << bridgewatch.Stderr();
  ASSERT_TRUE(stc_.WaitOutput("connected peer=192.168.17.14:")) << gateway.Stderr();
  ASSERT_TRUE(console_.WaitOutput("connected peer=127.0.0.1:10201")) << bridgewatch.Stderr();

  const struct {
    Daemon* daemon;
    std::string program;
    // What its other threads are called, one entry each: a thread left
    // unnamed would show its creator's name a second time.
    std::multiset<std::string> names;
  } cases[] = {
      {&gateway,
       "gateway",
       {"signals", "ami-connect", "ami-events", "stc-reader", "stc-writer", "heartbeat", "reports",
        "log-cleanup", "civetweb-master"}},
      {&bridgewatch,
       "bridgewatch",
       {"signals", "ami-connect", "ami-events", "console-input", "console-reader", "heartbeat",
        "log-cleanup", "civetweb-master"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const pid_t pid = c.daemon->pid();
    Settled(pid);  // start-up's own short-lived threads have ended
    std::multiset<std::string> seen;
    size_t metrics_workers = 0;
    for (const auto& [tid, name] : ThreadNames(pid)) {
      std::cout << "[ thread   ] " << c.program << " " << tid << " " << name << std::endl;
      if (tid == pid) {
        EXPECT_EQ(name, c.program);
      } else if (name == "civetweb-worker") {
        ++metrics_workers;  // the listener's pool, named by civetweb
      } else {
        seen.insert(name);
      }
    }
    EXPECT_EQ(seen, c.names);
    EXPECT_GT(metrics_workers, 0u);
  }
  for (Daemon* d : {&gateway, &bridgewatch}) {
    auto status = d->Terminate();
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0") << d->Stderr();
  }
}

}  // namespace
}  // namespace e2e
