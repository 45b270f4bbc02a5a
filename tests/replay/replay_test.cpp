// stcreplay run on a real capture: the site demo's scenario recorded with
// tcpdump on the loopback device of its private network namespace, then
// replayed against the same build, as captured and with one PAIU that is
// no longer one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "tests/env/temp_dir.h"
#include "tests/process/child_process.h"

namespace {

using testenv::TempDir;

std::string SourceDir() {
  return std::getenv("SOURCE_DIR");
}
std::string BuildDir() {
  return std::getenv("BUILD_DIR");
}

struct Result {
  int status;
  std::string out, err;
};

Result RunProgram(std::vector<std::string> argv, std::chrono::seconds limit,
                  std::vector<std::string> env = {}) {
  testproc::Options options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  testproc::ChildProcess child(options);
  auto status = child.Wait(limit);
  EXPECT_TRUE(status.has_value()) << "still running after " << limit.count() << " s";
  return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, child.Stdout(), child.Stderr()};
}

// The lines of one section of the report, from its title to the blank line.
std::vector<std::string> SectionLines(const std::string& out, const std::string& title) {
  std::vector<std::string> lines;
  size_t at = out.find("\n" + title);
  if (at == std::string::npos) return lines;
  std::istringstream in(out.substr(at + 1));
  std::string line;
  std::getline(in, line);  // the title
  while (std::getline(in, line) && !line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> Marked(const std::vector<std::string>& lines, char mark) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.size() > 2 && l[2] == mark) out.push_back(l.substr(l.find_first_not_of(' ', 24)));
  }
  return out;
}

std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-headless-shell"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The packets of a pcap file from `from` up to `to` (fractions of their
// number): a capture that begins and ends inside the connections.
std::string Slice(const std::string& pcap, double from, double to) {
  std::vector<std::string> packets;
  for (size_t at = 24; at + 16 <= pcap.size();) {
    uint32_t caplen = 0;
    std::memcpy(&caplen, pcap.data() + at + 8, 4);
    packets.push_back(pcap.substr(at, 16 + caplen));
    at += 16 + caplen;
  }
  std::string out = pcap.substr(0, 24);
  for (size_t i = static_cast<size_t>(from * packets.size()); i < to * packets.size(); ++i) {
    out += packets[i];
  }
  return out;
}

class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::system("command -v tcpdump >/dev/null") != 0) {
      skip_ = "tcpdump is not installed (Debian package tcpdump)";
      return;
    }
    const std::string netns = "bash " + SourceDir() + "/scripts/in-netns.sh true";
    if (::system((netns + " 2>/dev/null").c_str()) != 0) {
      skip_ = "no private network namespace can be made here (needs root or user namespaces)";
      return;
    }
    dir_ = new TempDir;
    capture_ = *dir_ / "site.pcap";
    Result made = RunProgram(
        {"/bin/bash", SourceDir() + "/tests/replay/capture-site.sh", BuildDir(), capture_},
        std::chrono::seconds(120));
    if (made.status != 0)
      made_error_ = made.out + made.err + testenv::ReadFile(capture_ + ".site.log");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(made_error_, "");
  }

  static Result Replay(std::vector<std::string> extra) {
    std::vector<std::string> argv{STCREPLAY_PATH, "run", capture_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, std::chrono::seconds(120));
  }

  static inline std::string skip_, made_error_, capture_;
  static inline TempDir* dir_ = nullptr;
};

TEST_F(ReplayTest, TheSameBuildMatchesItsCapture) {
  Result run = Replay({"--speed", "100"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("t_extension: the 13 rows the capture implies"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the replay matches the capture"), std::string::npos) << run.out;
  // The call of PAIU 2401 is there in both, in its order.
  auto frames = SectionLines(run.out, "gateway: frames sent to the STC");
  auto same = Marked(frames, '=');
  std::vector<std::string> call(same.begin(), same.begin() + std::min<size_t>(3, same.size()));
  EXPECT_EQ(call, (std::vector<std::string>{"alarm-status digits=01 status=dial code=2",
                                            "alarm-status digits=01 status=queue code=3",
                                            "alarm-status digits=01 status=connect code=4"}));
  EXPECT_TRUE(Marked(frames, '-').empty() && Marked(frames, '+').empty()) << run.out;
  EXPECT_NE(run.out.find("AMI logins (captured 4, replayed 4)"), std::string::npos) << run.out;
  // bridgewatch's console link: the line typed on its standard input, sent
  // again, and the peer's line replayed to it.
  auto console = SectionLines(run.out, "bridgewatch: frames and lines sent to the console peer");
  EXPECT_EQ(Marked(console, '='),
            (std::vector<std::string>{"line text=\"hello from bridgewatch's console\""}))
      << run.out;
  // The demo's AMI secret went over the wire in every Login: never shown.
  Result show = RunProgram({STCREPLAY_PATH, "show", capture_}, std::chrono::seconds(20));
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("Action Login Username=admin Secret=********"), std::string::npos);
  EXPECT_EQ(show.out.find("site-Secret-9"), std::string::npos);
  EXPECT_EQ(run.out.find("Secret-"), std::string::npos);
}

TEST_F(ReplayTest, ACaptureBegunAndEndedInsideTheConnectionsMatches) {
  const std::string part = dir_->Write("part.pcap", Slice(testenv::ReadFile(capture_), 0.3, 0.7));
  std::vector<std::string> argv{STCREPLAY_PATH, "run", part, "--speed", "10"};
  Result run = RunProgram(argv, std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("the replay matches the capture"), std::string::npos) << run.out;
  // The daemons were logged in before the part began: so are they here.
  EXPECT_NE(run.out.find("AMI logins (captured 2, replayed 2)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  =  "), std::string::npos) << "nothing was compared: " << run.out;
}

TEST_F(ReplayTest, APaiuNoLongerOneShowsExactlyTheMissingFrames) {
  std::string dump = testenv::ReadFile(SourceDir() + "/tests/support/t_extension.sql");
  const std::string row = "('2401', 'PAIU'";
  ASSERT_NE(dump.find(row), std::string::npos);
  dump.replace(dump.find(row), row.size(), "('2401', 'SPARE'");
  std::string table = dir_->Write("changed.sql", dump);

  const std::string page = *dir_ / "changed.html";
  Result run = Replay({"--speed", "100", "--table", table, "--html", page});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("t_extension: from " + table), std::string::npos) << run.out;
  auto frames = SectionLines(run.out, "gateway: frames sent to the STC DIFFERS");
  EXPECT_EQ(Marked(frames, '-'),
            (std::vector<std::string>{
                "alarm-status digits=01 status=dial code=2  <- captured only",
                "alarm-status digits=01 status=queue code=3  <- captured only",
                "alarm-status digits=01 status=connect code=4  <- captured only",
                "alarm-status digits=01 status=idle code=1  <- captured only",
                "alarm-status digits=01 status=idle code=1  <- captured only",
            }))
      << run.out;
  EXPECT_TRUE(Marked(frames, '+').empty()) << run.out;
  EXPECT_NE(run.out.find("the replay DIFFERS from the capture"), std::string::npos);

  // The page of that run, in a real browser.
  if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  const std::string html = testenv::ReadFile(page);
  EXPECT_EQ(html.find("site-Secret-9"), std::string::npos);
  EXPECT_EQ(html.find("://"), std::string::npos) << "the page must fetch nothing";
  // Driven over the DevTools protocol (tests/replay/browse.py): the page
  // as drawn, a hover and a click on the first marked message.
  const std::string shot = BuildDir() + "/tests/replay/changed-table.png";
  std::filesystem::remove(shot);
  Result b = RunProgram({"/usr/bin/python3", SourceDir() + "/tests/replay/browse.py", Chromium(),
                         page, shot, *dir_ / "profile"},
                        std::chrono::seconds(90));
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string& seen = b.out;
  EXPECT_NE(seen.find("\"console\": []"), std::string::npos)
      << "the page wrote to its console: " << seen;
  EXPECT_NE(seen.find("\"ready\": true"), std::string::npos);
  // One row per connection: gateway's lane holds its STC link and both
  // daemons' AMI connections (four in the capture, before and after the
  // PBX's drop), the replay's one row each.
  EXPECT_NE(seen.find("\"lanes\": [\"stc:captured+replayed\", "
                      "\"gateway:captured+captured+captured+captured+captured+replayed+replayed\", "
                      "\"console:captured+replayed\", "
                      "\"pbx:captured+captured+captured+captured+replayed\", "
                      "\"db:captured+replayed\"]"),
            std::string::npos)
      << seen.substr(0, 600);
  // The five missing frames and gateway's hangup of 2401 (reset-all hangs
  // up PAIU rows only), each marked once on the timeline and listed.
  EXPECT_NE(seen.find("\"marked\": 6,"), std::string::npos) << run.out;
  EXPECT_EQ(Count(seen, "captured only: alarm-status message=alarm-status"), 5u);
  EXPECT_EQ(Count(seen, "captured only: Action hangup"), 1u);
  // Hovering shows the decoded fields, a click the bytes as well.
  EXPECT_NE(seen.find("\"tip\": \"alarm-status at "), std::string::npos) << seen;
  EXPECT_NE(seen.find("decoded: alarm-status digits=01 status=dial code=2\", \"bytes\""),
            std::string::npos);
  EXPECT_NE(seen.find("digits=01 status=dial code=2\\n\\n7F8E9D00002600043130020021FE\""),
            std::string::npos)
      << seen.substr(seen.find("\"bytes\""), 300);
  EXPECT_EQ(seen.find("site-Secret-9"), std::string::npos);
  // Zoomed in twice, the axis follows with finer ticks; the filter hides a
  // party's markers; a difference's line brings its marker into view.
  const auto key = [&](const std::string& name) {
    size_t at = seen.find("\"" + name + "\": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    size_t end = seen[at] == '[' ? seen.find(']', at) + 1 : seen.find_first_of(",}", at);
    return seen.substr(at, end - at);
  };
  EXPECT_NE(key("ticks"), key("ticks_zoomed")) << seen;
  EXPECT_EQ(key("pbx_left"), "0") << seen;
  EXPECT_LT(std::stoi(key("visible_without_pbx")), std::stoi(key("visible"))) << seen;
  EXPECT_EQ(key("jumped"), "true") << seen;
  EXPECT_TRUE(testenv::ReadFile(shot).starts_with("\x89PNG")) << "screenshot kept at " << shot;
}

// The packets of a pcap file (Ethernet, IPv4) for which `keep` holds, given
// each packet's time since the first, its TCP ports and its payload: a
// capture without some connections, its first seconds, or one segment lost.
// The records of a pcap file: each packet's time and its record (header
// and bytes) as it stands in the file.
std::vector<std::pair<double, std::string>> Records(const std::string& pcap) {
  std::vector<std::pair<double, std::string>> out;
  for (size_t at = 24; at + 16 <= pcap.size();) {
    uint32_t caplen = 0, sec = 0, usec = 0;
    std::memcpy(&sec, pcap.data() + at, 4);
    std::memcpy(&usec, pcap.data() + at + 4, 4);
    std::memcpy(&caplen, pcap.data() + at + 8, 4);
    out.emplace_back(sec + usec / 1e6, pcap.substr(at, 16 + caplen));
    at += 16 + caplen;
  }
  return out;
}

std::string KeepPackets(const std::string& pcap,
                        const std::function<bool(double t, uint16_t sport, uint16_t dport,
                                                 std::string_view payload)>& keep) {
  std::string out = pcap.substr(0, 24);
  double first = -1;
  for (const auto& [t, record] : Records(pcap)) {
    if (first < 0) first = t;
    const size_t caplen = record.size() - 16;
    const auto* p = reinterpret_cast<const uint8_t*>(record.data() + 16);
    const size_t tcp = 14 + (p[14] & 0x0F) * 4;
    const uint16_t sport = static_cast<uint16_t>(p[tcp] << 8 | p[tcp + 1]);
    const uint16_t dport = static_cast<uint16_t>(p[tcp + 2] << 8 | p[tcp + 3]);
    const size_t data = tcp + (p[tcp + 12] >> 4) * 4;
    const std::string_view payload(
        reinterpret_cast<const char*>(p) + std::min<size_t>(data, caplen),
        caplen - std::min<size_t>(data, caplen));
    if (caplen < tcp + 13 || keep(t - first, sport, dport, payload)) out += record;
  }
  return out;
}

// The capture and a copy of it as another site (127.0.0.2, its STC link
// from 192.168.17.15), 0.3 s later, in one file.
std::string TwoSites(const std::string& pcap) {
  std::vector<std::pair<double, std::string>> packets;
  for (auto [t, packet] : Records(pcap)) {
    packets.emplace_back(t, packet);
    if (packet.size() >= 16 + 34) {
      for (size_t ip : {16 + 14 + 12, 16 + 14 + 16}) {  // source, destination
        if (packet.compare(ip, 4, "\x7F\x00\x00\x01", 4) == 0) packet[ip + 3] = 2;
        if (packet.compare(ip, 4, "\xC0\xA8\x11\x0E", 4) == 0) packet[ip + 3] = 15;
      }
      const double later = t + 0.3;
      const uint32_t s2 = static_cast<uint32_t>(later);
      const uint32_t u2 = static_cast<uint32_t>((later - s2) * 1e6);
      std::memcpy(packet.data(), &s2, 4);
      std::memcpy(packet.data() + 4, &u2, 4);
      packets.emplace_back(later, packet);
    }
  }
  std::stable_sort(packets.begin(), packets.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = pcap.substr(0, 24);
  for (const auto& [t, p] : packets) out += p;
  return out;
}

// The daemon's port of each AMI connection that sent `action` in `show`'s
// listing, and of every AMI connection.
std::set<uint16_t> AmiPorts(const std::string& listing, const std::string& action) {
  std::set<uint16_t> ports;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" AMI 127.0.0.1:");
    if (at == std::string::npos || line.find("->PBX Action " + action) == std::string::npos)
      continue;
    ports.insert(static_cast<uint16_t>(std::stoi(line.substr(at + 15))));
  }
  return ports;
}

// One real capture of the site demo, changed or not, and what show and
// run say of it.
struct CaptureCase {
  const char* name;
  std::vector<std::string> env;  // for capture-site.sh
  // Turns the capture into the one tested (the file's bytes, and its
  // listing); none keeps it.
  std::function<std::string(const std::string& pcap, const std::string& listing)> change;
  std::vector<std::string> show_args, run_args;  // {CONFIG}: a config.yaml of user admin
  int run_status;
  std::vector<std::string> show_has, run_has;
  std::vector<std::string> never;  // in neither
  // When set: what show without the options says, and its exit status.
  std::vector<std::string> bare_show_has = {};
  int bare_show_status = 0;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplayCaptureTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(ReplayCaptureTest, ListsComparesAndExits) {
  const CaptureCase& c = GetParam();
  if (::system("command -v tcpdump >/dev/null") != 0)
    GTEST_SKIP() << "tcpdump is not installed (Debian package tcpdump)";
  if (::system(("bash " + SourceDir() + "/scripts/in-netns.sh true 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no private network namespace can be made here (needs root or user namespaces)";
  TempDir dir;
  std::string pcap = dir / "site.pcap";
  Result made =
      RunProgram({"/bin/bash", SourceDir() + "/tests/replay/capture-site.sh", BuildDir(), pcap},
                 std::chrono::seconds(120), c.env);
  ASSERT_EQ(made.status, 0) << made.out << made.err << testenv::ReadFile(pcap + ".site.log");
  if (c.change) {
    Result listing = RunProgram({STCREPLAY_PATH, "show", pcap}, std::chrono::seconds(20));
    pcap = dir.Write("changed.pcap", c.change(testenv::ReadFile(pcap), listing.out));
  }
  const std::string config = dir.Write("gateway.yaml", "asteriskAMIUser: admin\n");
  auto with = [&](std::vector<std::string> argv, const std::vector<std::string>& extra) {
    for (const auto& a : extra) argv.push_back(a == "{CONFIG}" ? config : a);
    return argv;
  };
  if (!c.bare_show_has.empty()) {
    Result bare = RunProgram({STCREPLAY_PATH, "show", pcap}, std::chrono::seconds(20));
    EXPECT_EQ(bare.status, c.bare_show_status) << bare.err;
    for (const auto& text : c.bare_show_has)
      EXPECT_NE(bare.err.find(text), std::string::npos) << text << "\n" << bare.err;
  }
  Result show =
      RunProgram(with({STCREPLAY_PATH, "show", pcap}, c.show_args), std::chrono::seconds(20));
  EXPECT_EQ(show.status, 0) << show.err;
  for (const auto& text : c.show_has)
    EXPECT_NE((show.out + show.err).find(text), std::string::npos) << text << "\n" << show.out;
  Result run = RunProgram(with({STCREPLAY_PATH, "run", pcap, "--speed", "100"}, c.run_args),
                          std::chrono::seconds(120));
  EXPECT_EQ(run.status, c.run_status) << run.out << run.err;
  for (const auto& text : c.run_has)
    EXPECT_NE((run.out + run.err).find(text), std::string::npos) << text << "\n" << run.out;
  for (const auto& text : c.never) {
    EXPECT_EQ((show.out + show.err).find(text), std::string::npos) << text;
    EXPECT_EQ((run.out + run.err).find(text), std::string::npos) << text;
  }
}

const CaptureCase kCaptureCases[] = {
    // One segment of gateway's STC link lost: its second alarm status
    // frame (14 bytes). The frames after it are still read; the replay's
    // frame in its place is shown, not counted.
    {"ALostSegment",
     {},
     [](const std::string& pcap, const std::string&) {
       int alarm_frames = 0;
       return KeepPackets(pcap, [&](double, uint16_t, uint16_t dport, std::string_view payload) {
         const bool alarm = dport == 6090 && payload.size() == 14 && payload[5] == '\x26';
         return !(alarm && ++alarm_frames == 2);
       });
     },
     {},
     {},
     0,
     {"GAP: 14 bytes the capture missed; read on from the next message",
      "alarm-status digits=01 status=connect code=4"},
     {"alarm-status digits=01 status=queue code=3  <- replayed only, in a gap of the capture: not "
      "counted",
      "the replay matches the capture"},
     {"site-Secret-9", "<- captured only"}},
    // A panel beside the daemons: two refused logins, then its own login
    // and actions. Only the daemons' connections are replayed and compared.
    {"AThirdAmiClient",
     {"THIRD_CLIENT=1"},
     nullptr,
     {"--ami-user", "admin"},
     {"--config", "{CONFIG}"},
     0,
     {"user panel, another client's: not replayed", "user admin, a daemon's",
      "Action Login Username=panel Secret=********"},
     {"another client's, shown but not replayed or compared", "AMI logins (captured 4, replayed 4)",
      "the replay matches the capture"},
     {"panel-Secret-4", "site-Secret-9", "<- captured only", "<- replayed only"},
     // Without the daemons' users every connection is taken as theirs, and
     // that is said.
     {"AMI logins of 2 users (admin, panel): every connection is taken as a daemon's"}},
    // Only gateway's AMI connection and STC link, up to before the PBX's
    // drop: no bridgewatch to replay or to compare.
    {"NoBridgewatchConnection",
     {},
     [](const std::string& pcap, const std::string& listing) {
       const auto gateway = AmiPorts(listing, "Originate");
       const auto all = AmiPorts(listing, "Login");
       // Its first 5 s: the station announcement and the alarm call, before
       // the PBX's drop.
       return KeepPackets(pcap, [&](double t, uint16_t sport, uint16_t dport, std::string_view) {
         const uint16_t port = sport == 5038 ? dport : sport;
         // bridgewatch's console link goes too.
         return t < 5.0 && sport != 10601 && dport != 10601 &&
                (!all.contains(port) || gateway.contains(port));
       });
     },
     {},
     {},
     0,
     {"user admin, a daemon's"},
     {"gateway: AMI actions (no bridgewatch connection in the capture: replayed without it)",
      "AMI logins (captured 1, replayed 1)", "the replay matches the capture"},
     {"site-Secret-9"}},
    // gateway's MariaDB connection in the capture: its login (auth data
    // masked), statements and rows listed; the replay has its own database.
    {"TheDatabaseConnection",
     {"CAPTURE_DB=1"},
     nullptr,
     {},
     {},
     0,
     {" database daemon 127.0.0.1:", "SQL 127.0.0.1:", "Login user=gateway auth=********",
      "Prepare SELECT `exten`, `devtype`", "Prepared statement=", "Column pbx.t_extension.exten",
      "Row (binary) \\x00\\x00\\x042401"},
     {"the replay matches the capture"},
     {"site-Secret-9", "gw-Secret-7"}},
    // The demo's capture and a copy of it at other addresses: refused with
    // the list of its sites, and replayed site by site.
    {"TwoSites",
     {},
     [](const std::string& pcap, const std::string&) { return TwoSites(pcap); },
     {"--site", "127.0.0.2", "--site", "192.168.17.15"},
     {"--site", "127.0.0.2", "--site", "192.168.17.15"},
     0,
     {" AMI daemon 127.0.0.2:", " STC daemon 192.168.17.15:", " console daemon 127.0.0.2:"},
     {"the replay matches the capture", "AMI logins (captured 4, replayed 4)"},
     {"site-Secret-9", "127.0.0.1:", "192.168.17.14:"},
     {"a capture of 4 sites; give --site ADDRESS to take one of them:",
      "  site PBX 127.0.0.1, daemons on 127.0.0.1:", "  site PBX 127.0.0.2, daemons on 127.0.0.2:",
      "  site no PBX, daemons on 192.168.17.15:"},
     2},
};

INSTANTIATE_TEST_SUITE_P(Captures, ReplayCaptureTest, ::testing::ValuesIn(kCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
