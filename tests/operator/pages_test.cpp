// The manual pages against the programs they describe, run as processes in
// the test's own network namespace: the options that --help lists and the
// first line of --version; the exit status of each way a run ends; and the
// metric names and link state words of a real scrape, which are also the
// status line's words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/operator/operator_site.h"

namespace opsite {
namespace {

using testsupport::MariaDbServer;

// A page's source (docs/man/<name>.8.scd) as it reads once built: "\_" is
// "_" and the version is this build's.
class Page {
 public:
  explicit Page(const std::string& name) {
    std::ifstream in(testsupport::SourceDir() + "/docs/man/" + name + ".8.scd");
    text_.assign(std::istreambuf_iterator<char>(in), {});
    text_ = std::regex_replace(text_, std::regex(R"(\\_)"), "_");
    text_ = std::regex_replace(text_, std::regex("@PROJECT_VERSION@"), STC_PBX_VERSION);
  }
  bool empty() const { return text_.empty(); }

  // The text of section `name`, up to the next "# " heading.
  std::string Section(const std::string& name) const {
    size_t at = text_.find("\n# " + name + "\n");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    size_t end = text_.find("\n# ", at);
    return text_.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // The items of a section: each line that does not start with a tab,
  // with the tab-indented lines after it joined by blanks.
  std::map<std::string, std::string> Items(const std::string& section) const {
    std::map<std::string, std::string> items;
    std::istringstream in(Section(section));
    std::string head;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with('\t')) {
        if (!head.empty()) items[head] += line.substr(1) + " ";
      } else if (!line.empty()) {
        head = line;
        items[head];
      }
    }
    return items;
  }

 private:
  std::string text_;
};

// The words set in bold ("*--check*") that match `only`.
std::set<std::string> Bold(const std::string& text, const std::regex& only) {
  std::set<std::string> out;
  static const std::regex bold(R"(\*([^*\s][^*]*)\*)");
  for (std::sregex_iterator it(text.begin(), text.end(), bold), end; it != end; ++it) {
    std::string word = (*it)[1].str();
    if (std::regex_match(word, only)) out.insert(word);
  }
  return out;
}

struct Ended {
  bool exited = false;
  int code = -1;       // the exit status, or the signal
  std::string output;  // standard output and error
};

Ended RunToEnd(const std::string& program, std::vector<std::string> args,
               const std::string* config) {
  testproc::TempDir dir;
  if (config != nullptr) dir.Write("configs/config.yaml", *config);
  testproc::Options options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir.path();
  testproc::ChildProcess child(options);
  auto status = child.Wait(60s);
  Ended e;
  if (status) {
    e.exited = WIFEXITED(*status);
    e.code = e.exited ? WEXITSTATUS(*status) : WIFSIGNALED(*status) ? WTERMSIG(*status) : -1;
  }
  child.WaitForStdout(std::string_view("\0end", 4), 2s);  // the rest of its output
  e.output = child.Stdout() + child.Stderr();
  return e;
}

std::string ProgramOf(const std::string& name) {
  return name == "gateway" ? e2e::GatewayPath() : e2e::BridgewatchPath();
}

TEST(PagesTest, OptionsAndVersionAreTheProgramsOwn) {
  for (const std::string name : {"gateway", "bridgewatch"}) {
    SCOPED_TRACE(name);
    Page page(name);
    ASSERT_FALSE(page.empty());
    Ended help = RunToEnd(ProgramOf(name), {"--help"}, nullptr);
    ASSERT_TRUE(help.exited && help.code == 0) << help.output;
    std::set<std::string> listed;
    static const std::regex option(R"(\n  (--[a-z-]+))");
    for (std::sregex_iterator it(help.output.begin(), help.output.end(), option), end; it != end;
         ++it) {
      listed.insert((*it)[1].str());
    }
    std::set<std::string> items;
    for (const auto& [head, text] : page.Items("OPTIONS")) {
      for (const auto& o : Bold(head, std::regex("--[a-z-]+"))) items.insert(o);
    }
    EXPECT_EQ(items, listed) << "OPTIONS against --help";
    EXPECT_EQ(Bold(page.Section("SYNOPSIS"), std::regex("--[a-z-]+")), listed) << "SYNOPSIS";
    // The verdicts of --check's lines.
    for (const std::string verdict : {"ok", "FAIL", "skip"}) {
      EXPECT_THAT(help.output, ::testing::HasSubstr("\"" + verdict + " ")) << verdict;
      EXPECT_THAT(page.Items("OPTIONS")["*--check*"], ::testing::HasSubstr("*" + verdict + "*"))
          << verdict;
    }

    Ended version = RunToEnd(ProgramOf(name), {"--version"}, nullptr);
    ASSERT_TRUE(version.exited && version.code == 0) << version.output;
    const std::string first = version.output.substr(0, version.output.find('\n'));
    EXPECT_EQ(first, name + " " + STC_PBX_VERSION);
    EXPECT_THAT(page.Items("OPTIONS")["*--version*"], ::testing::HasSubstr("*" + first + "*"));
  }
}

// Each way a run ends, with the status it ends with, and what the page's
// EXIT STATUS says of that status.
TEST(PagesTest, ExitStatusesAreThePagesOwn) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  const std::string site = e2e::SiteConfig();
  MariaDbServer db;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const std::string* config;
    bool db_up;
    std::string status;   // the page's item: "*1*", "Terminated by SIGINT"
    std::string phrase;   // in the item's text
    std::string printed;  // in the run's output; "" for none
  } cases[] = {
      {"gateway", {"--help"}, nullptr, false, "*0*", "*--help*", "usage: gateway"},
      {"gateway", {"--version"}, nullptr, false, "*0*", "*--version*", "package version"},
      {"gateway", {"--check"}, nullptr, false, "*1*", "*--check* found a failure", "FAIL"},
      {"gateway", {}, nullptr, false, "*1*", "config file not exist", "config file not exist"},
      {"gateway", {}, &site, false, "Terminated by SIGINT", "did not answer the ping", ""},
      {"gateway", {}, &site, true, "*1*", "Error conn server:", "Error conn server:"},
      {"bridgewatch", {"--help"}, nullptr, false, "*0*", "*--help*", "usage: bridgewatch"},
      {"bridgewatch", {"--version"}, nullptr, false, "*0*", "*--version*", "package version"},
      {"bridgewatch", {"--check"}, nullptr, false, "*1*", "*--check* found a failure", "FAIL"},
      {"bridgewatch", {}, nullptr, false, "*1*", "config file not exist", "config file not exist"},
      {"bridgewatch", {}, &site, false, "*1*", "Connect err:", "Connect err:"},
  };
  for (const auto& c : cases) {
    const std::string what = c.name + (c.args.empty() ? "" : " " + c.args[0]) + ": " + c.status;
    SCOPED_TRACE(what);
    if (c.db_up && !db.running()) ASSERT_TRUE(db.Start());
    if (!c.db_up && db.running()) ASSERT_TRUE(db.Stop());
    auto items = Page(c.name).Items("EXIT STATUS");
    ASSERT_EQ(items.count(c.status), 1u) << "no such item in EXIT STATUS";
    EXPECT_THAT(items[c.status], ::testing::HasSubstr(c.phrase));
    Ended e = RunToEnd(ProgramOf(c.name), c.args, c.config);
    if (c.status == "Terminated by SIGINT") {
      EXPECT_TRUE(!e.exited && e.code == SIGINT) << e.output;
    } else {
      EXPECT_TRUE(e.exited) << e.output;
      EXPECT_EQ("*" + std::to_string(e.code) + "*", c.status) << e.output;
    }
    if (!c.printed.empty()) EXPECT_THAT(e.output, ::testing::HasSubstr(c.printed));
  }
}

std::string WithMetrics(uint16_t port) {
  return e2e::SiteConfig() + "metricsListen: 127.0.0.1:" + std::to_string(port) + "\n";
}

// A scrape's family names (its "# TYPE" lines) and its link state samples.
struct Scrape {
  std::set<std::string> families;
  std::set<std::string> links, states;

  explicit Scrape(const std::string& text) {
    static const std::regex type(R"(# TYPE ([a-z_]+) )");
    static const std::regex state(R"re(stcpbx_link_state\{link="([a-z]+)",state="([a-z_]+)"\})re");
    for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it) {
      families.insert((*it)[1].str());
    }
    for (std::sregex_iterator it(text.begin(), text.end(), state), end; it != end; ++it) {
      links.insert((*it)[1].str());
      states.insert((*it)[2].str());
    }
  }
};

// The families a page's METRICS names are those of a real scrape, the
// listener's own included; the states it lists for stcpbx_link_state are
// those the scrape shows, each a word of its STATUS LINE (with a blank for
// the underscore). Then SIGTERM ends each daemon with status 0.
TEST(PagesTest, MetricNamesAndStateWordsAreAScrapes) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  MariaDbServer db;
  ASSERT_TRUE(db.Start());
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  e2e::StcSim stc(e2e::StcSim::Role::kStc);
  e2e::StcSim console(e2e::StcSim::Role::kConsole);
  ASSERT_TRUE(stc.Ready());
  ASSERT_TRUE(console.Ready());
  struct Case {
    std::string name;
    uint16_t port;
  } cases[] = {{"gateway", 9464}, {"bridgewatch", 9465}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(ProgramOf(c.name), WithMetrics(c.port));
    ASSERT_TRUE(daemon.WaitStderr("msg=\"ami callback\"")) << daemon.Stderr();
    Scrape scrape(Body(HttpGet(c.port, "/metrics")));
    ASSERT_FALSE(scrape.families.empty());
    Page page(c.name);

    const std::string metrics = page.Section("METRICS");
    EXPECT_EQ(Bold(metrics, std::regex("(stcpbx|process|exposer)_[a-z_]+")), scrape.families);

    std::string state_item;
    for (const auto& [head, text] : page.Items("METRICS")) {
      if (head.starts_with("*stcpbx_link_state*")) state_item = text;
    }
    std::set<std::string> listed;
    for (const auto& w : Bold(state_item, std::regex("[a-z_]+"))) {
      if (scrape.links.count(w) == 0) listed.insert(w);
    }
    EXPECT_EQ(listed, scrape.states) << state_item;
    const std::string status = page.Section("STATUS LINE");
    for (std::string word : scrape.states) {
      std::replace(word.begin(), word.end(), '_', ' ');
      EXPECT_THAT(status, ::testing::ContainsRegex("\\*[^*]*" + word + "[^*]*\\*")) << word;
    }
    EXPECT_THAT(page.Items("EXIT STATUS")["*0*"],
                ::testing::HasSubstr("Ended by SIGINT or SIGTERM after start-up"));
    EXPECT_TRUE(daemon.Stop()) << daemon.Stderr();
  }
}

}  // namespace
}  // namespace opsite
