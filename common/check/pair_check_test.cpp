// --check's pair lines, on loopback: none without a pair, the addresses'
// faults named with the keys to fix, the STC route's source compared.
#include "common/check/pair_check.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace check {
namespace {

std::string Lines(const configs::Config& config, const std::string& stc, int* failures = nullptr) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  Report report(out);
  CheckPair(report, config, stc, 6090);
  std::fclose(out);
  std::string lines(text, size);
  std::free(text);
  if (failures != nullptr) *failures = static_cast<int>(report.failures());
  return lines;
}

TEST(PairCheckTest, LinesForAPairOnly) {
  configs::Config config;
  EXPECT_EQ(Lines(config, "127.0.0.1"), "");

  struct Case {
    const char* vip;
    const char* peer;
    int failures;
    const char* shown;
  };
  const Case cases[] = {
      {"192.168.17.300", "127.0.0.1", 1, "FAIL pair virtual address 192.168.17.300: not a dotted"},
      {"127.0.0.1", "", 1, "FAIL pair peer address (empty): not a dotted IPv4 address"},
      {"127.0.0.1", "", 1, "skip pair routes: a pair address failed above"},
      {"127.0.0.1", "127.0.0.1", 1, "FAIL pair peer address 127.0.0.1: it is the virtual address"},
      // The STC's route from the held address: this node is active.
      {"127.0.0.1", "127.0.0.1", 1,
       "ok   STC 127.0.0.1:6090 route from the virtual address "
       "127.0.0.1: held here, active"},
      // An address held here, but the STC reached from another one.
      {"127.0.0.2", "127.0.0.1", 2, "the route's source is 127.0.0.1"},
  };
  for (const Case& c : cases) {
    config.PairVirtualAddress = c.vip;
    config.PairPeerAddress = c.peer;
    int failures = 0;
    std::string lines = Lines(config, "127.0.0.1", &failures);
    EXPECT_NE(lines.find(c.shown), std::string::npos) << lines;
    EXPECT_EQ(failures, c.failures) << lines;
  }
}

}  // namespace
}  // namespace check
