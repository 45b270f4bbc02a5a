// stcreplay show on a real capture of the site demo run with the PBX link
// over TLS (tcpdump in a private network namespace): every AMI connection
// is named and said to be undecodable, none of its bytes are listed, and
// the STC link beside them is listed as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/env/temp_dir.h"
#include "tests/process/child_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Program(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  testproc::Options options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  testproc::ChildProcess child(options);
  auto status = child.Wait(std::chrono::seconds(120));
  return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, child.Stdout(), child.Stderr()};
}

TEST(TlsSiteCapture, EveryAmiStreamIsNamedAndNoneListed) {
  if (std::system("command -v tcpdump >/dev/null") != 0) {
    GTEST_SKIP() << "tcpdump is not installed (Debian package tcpdump)";
  }
  const std::string source = std::getenv("SOURCE_DIR");
  if (std::system(("bash " + source + "/scripts/in-netns.sh true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no private network namespace can be made here (needs root or user "
                    "namespaces)";
  }
  testenv::TempDir dir;
  const std::string capture = dir / "site.pcap";
  Outcome made = Program(
      {"/bin/bash", source + "/tests/replay/capture-site.sh", std::getenv("BUILD_DIR"), capture},
      {"DEMO_TLS=1"});
  ASSERT_EQ(made.status, 0) << made.out << made.err << testenv::ReadFile(capture + ".site.log");

  Outcome shown = Program({STCREPLAY_PATH, "show", capture});
  EXPECT_EQ(shown.status, 0) << shown.err;
  size_t ami_streams = 0;
  for (size_t at = 0; (at = shown.out.find(" AMI daemon ", at)) != std::string::npos; ++at) {
    ++ami_streams;
  }
  // Each daemon's connection, and the ones the scenario's PBX restart makes.
  EXPECT_GE(ami_streams, 2u) << shown.out;
  size_t warned = 0;
  for (size_t at = 0; (at = shown.err.find("TLS (encrypted): stcreplay cannot decode it", at)) !=
                      std::string::npos;
       ++at) {
    ++warned;
  }
  EXPECT_EQ(warned, ami_streams) << shown.err;
  EXPECT_THAT(shown.out, Not(HasSubstr(" AMI PBX->")));
  EXPECT_THAT(shown.out, Not(HasSubstr("->PBX ")));
  EXPECT_THAT(shown.out, HasSubstr("STC heartbeat counter=1"));
}

}  // namespace
