// A real systemd-journald, private to the test (scripts/with-journald.sh):
// a daemon whose standard error is a journal stream that JOURNAL_STREAM
// names sends native entries with the level's priority and the caller; one
// whose JOURNAL_STREAM names another stream writes its lines as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>

#include "tests/operator/operator_site.h"

namespace opsite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kJournalDir = "/run/log/journal";

// A stream to journald as systemd connects a service's standard error:
// lines logged under `identifier` at Info.
struct JournalStream {
  int fd = -1;
  std::string id;  // "device:inode", as JOURNAL_STREAM gives it

  explicit JournalStream(const std::string& identifier) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/run/systemd/journal/stdout");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // Identifier, unit, priority, level prefix, forward to syslog, kmsg, console.
    std::string header = identifier + "\n\n6\n0\n0\n0\n0\n";
    if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) return;
    ::shutdown(fd, SHUT_RD);
    struct stat st {};
    ::fstat(fd, &st);
    id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  ~JournalStream() { ::close(fd); }
};

// What a command printed on standard output.
std::string Output(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

using JournalEntry = std::map<std::string, std::string>;

// The entries of `identifier`, in journalctl's export format (one
// NAME=value line per field, a blank line after each entry).
std::vector<JournalEntry> Entries(const std::string& identifier) {
  std::string text = Output(std::string("journalctl --no-pager -D ") + kJournalDir +
                            " -o export -t " + identifier + " 2>/dev/null");
  std::vector<JournalEntry> entries(1);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == text.npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty()) {
      if (!entries.back().empty()) entries.emplace_back();
      continue;
    }
    size_t eq = line.find('=');
    if (eq != line.npos) entries.back()[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }
  if (entries.back().empty()) entries.pop_back();
  return entries;
}

// The first entry whose MESSAGE holds `needle`; empty when none.
JournalEntry Find(const std::vector<JournalEntry>& entries, std::string_view needle) {
  for (const auto& e : entries) {
    auto m = e.find("MESSAGE");
    if (m != e.end() && m->second.find(needle) != std::string::npos) return e;
  }
  return {};
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
    if (const char* skip = std::getenv("PRIVATE_JOURNALD_SKIP")) GTEST_SKIP() << skip;
    ASSERT_STREQ(std::getenv("PRIVATE_JOURNALD"), "1") << "run through scripts/with-journald.sh";
    pbx_ = e2e::StartPbx();
    ASSERT_TRUE(pbx_);
    ASSERT_TRUE(console_.Ready());
  }

  // bridgewatch with standard error on `stream` and JOURNAL_STREAM set to
  // `journal_stream`; a metricsListen value it cannot use gives an Error
  // line, an event without a mailbox a Warn line. Returns once all three
  // levels are logged, and the daemon has stopped.
  void RunBridgewatch(const JournalStream& stream, const std::string& journal_stream,
                      const std::string& identifier) {
    testproc::TempDir dir;
    dir.Write("configs/config.yaml", e2e::SiteConfig() + "metricsListen: localhost:9465\n");
    testproc::Options options;
    options.argv = {e2e::BridgewatchPath()};
    options.cwd = dir.path();
    options.env = {"JOURNAL_STREAM=" + journal_stream};
    options.stderr_fd = stream.fd;
    testproc::ChildProcess daemon(options);
    ASSERT_TRUE(
        e2e::WaitUntil([&] { return !Find(Entries(identifier), "ami callback").empty(); }, 15s));
    ASSERT_EQ(pbx_->Emit(e2e::EventText({{"Event", "MessageWaiting"}, {"Mailbox", "@default"}})),
              1u);
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return !Find(Entries(identifier), "MessageWaiting error").empty(); }, 10s));
    daemon.Signal(SIGTERM);
    auto status = daemon.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(
        e2e::WaitUntil([&] { return !Find(Entries(identifier), "msg=Exiting").empty(); }, 10s));
  }

  std::unique_ptr<pbxsim::Server> pbx_;
  e2e::StcSim console_{e2e::StcSim::Role::kConsole};
};

TEST_F(JournalTest, EntriesCarryTheLevelAndTheCaller) {
  JournalStream stream("bridgewatch");
  ASSERT_FALSE(stream.id.empty());
  RunBridgewatch(stream, stream.id, "bridgewatch");
  auto entries = Entries("bridgewatch");

  struct Case {
    const char* needle;
    const char* priority;
    const char* level;  // as the line names it
    const char* func;   // "" for a line without caller fields
  } cases[] = {
      {"metrics off: metricsListen", "3", "error", "::StartMetrics"},
      {"MessageWaiting error", "4", "warning", "::CheckMessageWaiting"},
      {"ami callback", "6", "info", ""},
      {"git commit code: ", "6", "info", ""},
  };
  for (const auto& c : cases) {
    JournalEntry e = Find(entries, c.needle);
    ASSERT_FALSE(e.empty()) << c.needle;
    EXPECT_EQ(e["_TRANSPORT"], "journal") << c.needle;
    EXPECT_EQ(e["PRIORITY"], c.priority) << c.needle;
    EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "bridgewatch") << c.needle;
    // The text standard error would have shown, without its line break.
    EXPECT_THAT(e["MESSAGE"], HasSubstr(std::string("level=") + c.level)) << c.needle;
    EXPECT_FALSE(e["MESSAGE"].ends_with('\n'));
    if (std::string_view(c.func).empty()) continue;
    EXPECT_THAT(e["CODE_FUNC"], ::testing::EndsWith(c.func)) << c.needle;
    EXPECT_THAT(e["MESSAGE"], HasSubstr("func=\"" + e["CODE_FUNC"] + "\""));
    EXPECT_THAT(e["MESSAGE"], HasSubstr("file=\"" + e["CODE_FILE"] + ":" + e["CODE_LINE"] + "\""));
    EXPECT_THAT(e["MESSAGE"], StartsWith("time=\""));
  }
  // The build lines come before logging is set up: no caller.
  EXPECT_EQ(Find(entries, "git commit code: ").count("CODE_FILE"), 0u);

  std::string errors = Output(std::string("journalctl --no-pager -D ") + kJournalDir +
                              " -p err -t bridgewatch -o short-monotonic");
  std::printf("journalctl -p err -t bridgewatch:\n%s", errors.c_str());
  EXPECT_THAT(errors, HasSubstr("msg=\"metrics off: metricsListen"));
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("ami callback")));
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("MessageWaiting")));
}

// JOURNAL_STREAM left over from a parent whose standard error was the
// journal: standard error is written as always, a line at a time.
TEST_F(JournalTest, AnotherStreamGetsPlainLines) {
  JournalStream stream("bw-plain");
  ASSERT_FALSE(stream.id.empty());
  JournalStream other("bw-other");
  RunBridgewatch(stream, other.id, "bw-plain");
  auto entries = Entries("bw-plain");
  for (const char* needle : {"metrics off: metricsListen", "ami callback", "git commit code: "}) {
    JournalEntry e = Find(entries, needle);
    ASSERT_FALSE(e.empty()) << needle;
    EXPECT_EQ(e["_TRANSPORT"], "stdout") << needle;
    EXPECT_EQ(e["PRIORITY"], "6") << needle;
    EXPECT_EQ(e.count("CODE_FILE"), 0u) << needle;
  }
  EXPECT_TRUE(Entries("bridgewatch").empty());
}

// The lines that end a daemon at start-up, or refuse its start: bridgewatch
// without its console peer, gateway without its STC (the test's namespace
// has no route to it) or its database, either without its configuration.
// With standard output and error on the journal stream, each reaches the
// journal at priority 3 with its caller; with JOURNAL_STREAM naming another
// stream, the same text arrives as a plain line.
TEST(FatalLineTest, ReachesTheJournalAtErrorPriority) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  if (const char* skip = std::getenv("PRIVATE_JOURNALD_SKIP")) GTEST_SKIP() << skip;
  ASSERT_STREQ(std::getenv("PRIVATE_JOURNALD"), "1") << "run through scripts/with-journald.sh";
  testsupport::MariaDbServer db;
  const std::string site = e2e::SiteConfig();

  struct Line {
    std::string pattern;  // a regular expression the MESSAGE matches
    std::string func;     // how CODE_FUNC ends
  };
  struct Case {
    std::string program;
    std::string identifier;  // the program's name
    const std::string* config;
    bool db_up;
    int status;  // the exit status, or -SIGNAL
    std::vector<Line> lines;
  } cases[] = {
      {e2e::BridgewatchPath(),
       "bridgewatch",
       &site,
       false,
       1,
       {{"^Connect err: dial tcp ", "ExitConnectFailure"}}},
      {e2e::GatewayPath(),
       "gateway",
       &site,
       true,
       1,
       {{"^Error conn server: dial tcp ", "ExitConnectFailure"},
        {"^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} dial tcp ", "ExitConnectFailure"}}},
      {e2e::GatewayPath(),
       "gateway",
       &site,
       false,
       -SIGINT,
       {{"level=error msg=\"Can't connect to server on '127\\.0\\.0\\.1'", "CreateDBInstance"}}},
      {e2e::BridgewatchPath(),
       "bridgewatch",
       nullptr,
       false,
       1,
       {{"level=error msg=\"config file not exist ", "DecodeConfig"}}},
  };
  // The text without what differs from run to run: the time at its start.
  auto timeless = [](const std::string& text) {
    static const std::regex time(R"(^time="[^"]*" |^[0-9/]{10} [0-9:]{8} )");
    return std::regex_replace(text, time, "");
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier + " " + c.lines.front().pattern);
    if (c.db_up && !db.running()) ASSERT_TRUE(db.Start());
    if (!c.db_up && db.running()) ASSERT_TRUE(db.Stop());
    std::map<bool, std::vector<JournalEntry>> found;  // by whether JOURNAL_STREAM names the stream
    for (bool journal : {true, false}) {
      // A stream of its own for each run: its entries are this run's alone.
      const std::string tag = c.identifier + "-" + std::to_string(++run);
      JournalStream stream(journal ? c.identifier : tag);
      ASSERT_FALSE(stream.id.empty());
      JournalStream other(tag + "-other");
      testproc::TempDir dir;
      if (c.config != nullptr) dir.Write("configs/config.yaml", *c.config);
      testproc::Options options;
      options.argv = {c.program};
      options.cwd = dir.path();
      options.env = {"JOURNAL_STREAM=" + (journal ? stream.id : other.id)};
      options.stderr_fd = stream.fd;
      options.stdout_to_stderr_fd = true;
      testproc::ChildProcess daemon(options);
      auto status = daemon.Wait(15s);
      ASSERT_TRUE(status);
      if (c.status >= 0) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status);
      } else {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == -c.status);
      }
      // Native entries are the program's; plain lines the stream's.
      const std::string id = journal ? c.identifier : tag;
      const std::string pid = std::to_string(daemon.pid());
      for (const auto& line : c.lines) {
        const std::regex pattern(line.pattern);
        auto match = [&](const std::vector<JournalEntry>& entries) {
          for (const auto& e : entries) {
            auto m = e.find("MESSAGE");
            auto p = e.find("_PID");
            if (m != e.end() && (p == e.end() || p->second == pid || !journal) &&
                std::regex_search(m->second, pattern))
              return e;
          }
          return JournalEntry{};
        };
        JournalEntry e;
        ASSERT_TRUE(e2e::WaitUntil([&] { return !(e = match(Entries(id))).empty(); }, 10s))
            << line.pattern << "\n"
            << Output(std::string("journalctl --no-pager -D ") + kJournalDir + " -o cat");
        found[journal].push_back(e);
        if (journal) {
          EXPECT_EQ(e["_TRANSPORT"], "journal") << line.pattern;
          EXPECT_EQ(e["PRIORITY"], "3") << line.pattern;
          EXPECT_THAT(e["CODE_FUNC"], ::testing::EndsWith(line.func)) << line.pattern;
          EXPECT_THAT(e["CODE_FILE"], ::testing::EndsWith(".cpp")) << line.pattern;
          EXPECT_NE(e["CODE_LINE"], "") << line.pattern;
        } else {
          EXPECT_EQ(e["_TRANSPORT"], "stdout") << line.pattern;
          EXPECT_EQ(e["PRIORITY"], "6") << line.pattern;
          EXPECT_EQ(e.count("CODE_FILE"), 0u) << line.pattern;
        }
      }
    }
    // The same text either way, its time aside.
    ASSERT_EQ(found[true].size(), found[false].size());
    for (size_t i = 0; i < found[true].size(); ++i) {
      EXPECT_EQ(timeless(found[true][i]["MESSAGE"]), timeless(found[false][i]["MESSAGE"]));
    }
  }
  std::string errors = Output(std::string("journalctl --no-pager -D ") + kJournalDir +
                              " -p err -t gateway -t bridgewatch -o cat");
  std::printf("journalctl -p err -t gateway -t bridgewatch:\n%s", errors.c_str());
}

}  // namespace
}  // namespace opsite
