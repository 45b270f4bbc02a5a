// The signal wait when it cannot be set up: an Error line and a failure at
// once, never the "Exiting" of a handled signal.
#include "common/startup/signal_wait.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "pkg/net/test_support.h"

namespace startup {
namespace {

TEST(SignalWaitTest, NoDescriptorsLeftIsAnErrorNotASignal) {
  auto child = netx::testing::RunInChild([] {
    // One descriptor left: the wait's pipe, which needs two, cannot be
    // made (and a sanitizer runtime still has the one it may need).
    rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(3);
    int last = -1;
    for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) last = fd;
    ::close(last);
    errors::Status waited = WaitForSignal(logging::ProcessLogger());
    std::_Exit(waited ? 0 : 42);
  });
  EXPECT_EQ(child.exit_code, 42) << child.err;
  EXPECT_NE(child.err.find("level=error msg=\"cannot wait for signals: pipe for the signal wait: "),
            std::string::npos)
      << child.err;
  EXPECT_EQ(child.err.find("Exiting"), std::string::npos) << child.err;
  EXPECT_EQ(child.err.find("Server Start Awaiting Signal"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace startup
