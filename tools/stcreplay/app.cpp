#include "tools/stcreplay/app.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tools/stcreplay/capture.h"
#include "tools/stcreplay/child.h"
#include "tools/stcreplay/compare.h"
#include "tools/stcreplay/daemons.h"
#include "tools/stcreplay/describe.h"
#include "tools/stcreplay/html.h"
#include "tools/stcreplay/options.h"
#include "tools/stcreplay/script.h"
#include "tools/stcreplay/site.h"
#include "tools/stcreplay/sites.h"

namespace stcreplay {
namespace {

namespace fs = std::filesystem;

void PrintWarnings(const Summary& summary) {
  for (const auto& w : summary.warnings) fmt::print(stderr, "stcreplay: warning: {}\n", w);
}

// The daemons' AMI users the options name; false when a --config file
// cannot be read.
bool DaemonUsers(const Options& options, std::set<std::string>& users) {
  users.insert(options.ami_users.begin(), options.ami_users.end());
  for (const auto& path : options.configs) {
    std::string user, why;
    if (!ConfigAmiUser(path, user, why)) {
      fmt::print(stderr, "stcreplay: {}\n", why);
      return false;
    }
    users.insert(user);
  }
  return true;
}

// A capture of several sites is refused with a list of them.
bool OneSite(const Options& options, const Summary& summary) {
  const auto sites = FindSites(summary);
  if (sites.size() <= 1) return true;
  fmt::print(stderr,
             "stcreplay: {}: a capture of {} sites; give --site ADDRESS to take one of them:\n",
             options.capture, sites.size());
  for (const auto& site : sites) fmt::print(stderr, "  site {}\n", SiteText(site));
  return false;
}

// Reads the capture or says in one line why not; the warnings too, unless
// the process starts itself again, which tells them.
bool Load(const Options& options, Capture& capture, bool warn = true) {
  std::set<std::string> users;
  if (!DaemonUsers(options, users)) return false;
  ReadError error;
  if (!LoadCapture(options.capture, options.ports, capture, error)) {
    fmt::print(stderr, "stcreplay: {}\n", error.message);
    return false;
  }
  if (!options.sites.empty()) {
    const auto sites = FindSites(capture.summary);
    std::string missing;
    if (!KeepSites(capture, options.sites, missing)) {
      fmt::print(
          stderr,
          "stcreplay: {}: no site with address {} (give its PBX's or its daemons' address)\n",
          options.capture, missing);
      for (const auto& site : sites) fmt::print(stderr, "  site {}\n", SiteText(site));
      return false;
    }
  } else if (!OneSite(options, capture.summary)) {
    return false;
  }
  MarkDaemons(capture, users);
  if (warn) PrintWarnings(capture.summary);
  return true;
}

// "user admin, a daemon's" or "user panel, another client's: not replayed".
std::string Whose(const Stream& s) {
  if (s.proto != Proto::kAmi) return "";
  if (s.other) return fmt::format(" user {}, another client's: not replayed", Printable(s.user));
  if (s.user.empty()) return " a daemon's (its login is not in the capture)";
  return fmt::format(" user {}, a daemon's", Printable(s.user));
}

bool WriteHtml(const Options& options, const Capture& capture, const RunResult* run,
               const Comparison* comparison) {
  if (options.html.empty()) return true;
  if (!WriteTimeline(options.html, capture, run, comparison)) {
    fmt::print(stderr, "stcreplay: cannot write {}\n", options.html);
    return false;
  }
  return true;
}

void PrintStreams(const Summary& summary) {
  for (const auto& s : summary.streams) {
    std::string closed;
    if (s.closed_by) {
      closed = fmt::format(" (closed by the {} at {:.3f})", s.closed_by == 'd' ? "daemon" : "peer",
                           s.closed_at);
    }
    fmt::print("stream #{} {} daemon {} peer {}{}{}{}\n", s.id,
               s.proto == Proto::kAmi   ? "AMI"
               : s.proto == Proto::kStc ? "STC"
               : s.proto == Proto::kDb  ? "database"
                                        : "console",
               s.daemon, s.peer, s.partial ? " (began before the capture)" : "", closed, Whose(s));
  }
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// show's listing made on threads of their own: the reader hands over
// messages in numbered batches, at most a few held, two formatters turn
// them into text and write it to a temporary file in their order. Memory
// stays flat whatever the capture's size; reading and formatting overlap.
class Lister {
 public:
  explicit Lister(FILE* out) : out_(out) {
    for (auto& t : threads_) t = std::jthread([this] { Run(); });
  }
  ~Lister() { Finish(); }

  void Add(Record& r, const Stream& s) {
    // What a line needs of its connection, copied once per connection: the
    // formatters read it after the batch is handed over.
    while (streams_.size() < static_cast<size_t>(s.id)) streams_.emplace_back();
    Stream& known = streams_[s.id - 1];
    if (known.id == 0) {
      known.id = s.id;
      known.daemon = s.daemon;
    }
    batch_.emplace_back(std::move(r), &known);
    if (batch_.size() >= kBatch) Hand();
  }
  // Waits until every line is written; false when a write failed.
  bool Finish() {
    if (!finished_) {
      finished_ = true;
      Hand();
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      changed_.notify_all();
      for (auto& t : threads_) t.join();
    }
    return ok_;
  }

 private:
  using Batch = std::vector<std::pair<Record, const Stream*>>;
  static constexpr size_t kBatch = 4096, kHeld = 4;

  void Hand() {
    if (batch_.empty()) return;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kHeld; });
    queue_.emplace_back(handed_++, std::move(batch_));
    batch_ = {};
    changed_.notify_all();
  }
  void Run() {
    std::string text;
    for (;;) {
      std::pair<uint64_t, Batch> job;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      text.clear();
      for (const auto& [r, s] : job.second) {
        text += Line(r, *s);
        text += '\n';
      }
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return written_ == job.first; });
      ok_ = ok_ && std::fwrite(text.data(), 1, text.size(), out_) == text.size();
      ++written_;
      changed_.notify_all();
    }
  }

  FILE* out_;
  Batch batch_;                 // the reader's
  std::deque<Stream> streams_;  // by id; a deque keeps their places
  bool finished_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, Batch>> queue_;
  uint64_t handed_ = 0, written_ = 0;
  bool done_ = false;
  bool ok_ = true;
  std::jthread threads_[2];
};

// show without a page or a site to pick reads the capture as a stream:
// each message's line goes to a temporary file as it comes, so that memory
// stays flat whatever the capture's size, and the connections, known only
// at the end, are printed first.
int ShowStreaming(const Options& options) {
  std::set<std::string> users;
  if (!DaemonUsers(options, users)) return 2;
  std::unique_ptr<FILE, FileCloser> lines(std::tmpfile());
  if (!lines) {
    fmt::print(stderr, "stcreplay: cannot make a temporary file for the listing\n");
    return 2;
  }
  constexpr size_t kBlock = size_t{1} << 20;
  std::setvbuf(lines.get(), nullptr, _IOFBF, kBlock);
  Summary summary;
  ReadError error;
  bool written = false;
  {
    Lister lister(lines.get());
    const RecordSink sink = [&](Record& r) {
      NoteLogin(summary, r);
      lister.Add(r, summary.streams[r.stream - 1]);
    };
    const bool read = ReadCapture(options.capture, options.ports, sink, summary, error);
    written = lister.Finish();
    if (!read) {
      fmt::print(stderr, "stcreplay: {}\n", error.message);
      return 2;
    }
  }
  if (!OneSite(options, summary)) return 2;
  MarkDaemons(summary, users);
  PrintWarnings(summary);
  PrintStreams(summary);
  std::fflush(stdout);
  if (!written || std::fflush(lines.get()) != 0) {
    fmt::print(stderr, "stcreplay: cannot write the listing to its temporary file\n");
    return 2;
  }
  // The kernel copies the listing on: no pass through this process.
  const int in = ::fileno(lines.get());
  off_t at = 0;
  const off_t size = ::lseek(in, 0, SEEK_END);
  while (at < size) {
    ssize_t n = ::sendfile(STDOUT_FILENO, in, &at, static_cast<size_t>(size - at));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Where sendfile cannot write (a terminal), an ordinary copy.
    std::vector<char> block(kBlock);
    ::lseek(in, at, SEEK_SET);
    for (ssize_t got; (got = ::read(in, block.data(), block.size())) > 0;) {
      if (std::fwrite(block.data(), 1, static_cast<size_t>(got), stdout) !=
          static_cast<size_t>(got)) {
        return 2;
      }
    }
    break;
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}

int Show(const Options& options) {
  if (options.html.empty() && options.sites.empty()) return ShowStreaming(options);
  Capture capture;
  if (!Load(options, capture)) return 2;
  PrintStreams(capture.summary);
  for (const auto& r : capture.records) {
    fmt::print("{}\n", Line(r, capture.summary.streams[r.stream - 1]));
  }
  return WriteHtml(options, capture, nullptr, nullptr) ? 0 : 2;
}

// gateway dials a fixed address: the run happens only in a private network
// namespace of its own, which this process enters by starting itself again
// through scripts/in-netns.sh.
int EnterNamespace(const Options& options, const std::vector<std::string>& args) {
  const std::string db = options.source + "/scripts/mariadb-test-server.sh";
  if (::getuid() != 0) {
    // Inside the namespace an ordinary user is root: its database template
    // gets a folder of its own.
    std::string root = fmt::format("/tmp/stc-pbx-demo-{}", ::getuid());
    std::filesystem::create_directories(root);
    ::setenv("MARIADB_TEMPLATE_ROOT", root.c_str(), 1);
  } else if (RunToEnd({"/bin/bash", db, "template"}, "", nullptr) != 0) {
    fmt::print(stderr, "stcreplay: the MariaDB template cannot be made ({} template)\n", db);
    return 2;
  }
  if (RunToEnd({"/bin/bash", options.source + "/scripts/in-netns.sh", "/bin/true"}, "", nullptr) !=
      0) {
    fmt::print(stderr,
               "stcreplay: cannot make a private network namespace (run needs root, or an ordinary "
               "user where the kernel allows user namespaces)\n");
    return 2;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv{"/bin/bash", options.source + "/scripts/in-netns.sh", self};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::fflush(stdout);
  ::execv(raw[0], raw.data());
  fmt::print(stderr, "stcreplay: cannot run {}\n", argv[1]);
  return 2;
}

int Run(const Options& options, const std::vector<std::string>& args) {
  Capture capture;
  const char* inside = ::getenv("IN_PRIVATE_NETNS");
  const bool in_namespace = inside && std::string(inside) == "1";
  if (!Load(options, capture, in_namespace)) return 2;
  if (!in_namespace) return EnterNamespace(options, args);
  for (const auto& s : capture.summary.streams) {
    if (s.other) {
      fmt::print(
          "stream #{} of AMI user {}: another client's, shown but not replayed or compared\n", s.id,
          Printable(s.user));
    }
  }
  Script script = MakeScript(capture);
  fmt::print("replaying {} at speed {}: {} steps, {} logins, {:.3f} s captured\n", options.capture,
             options.speed, script.steps.size(), script.logins, script.end - script.anchor);
  std::fflush(stdout);
  RunResult run = RunSite(options, capture, script);
  if (!run.error.empty()) {
    fmt::print(stderr, "stcreplay: {}\n", run.error);
    return 2;
  }
  Comparison comparison = Compare(capture, run);
  PrintComparison(comparison, capture, run);
  fmt::print("replay time {:.3f} s\n", run.seconds);
  if (!WriteHtml(options, capture, &run, &comparison)) return 2;
  return comparison.differs ? 1 : 0;
}

// The source tree a build folder was made from, as CMake's cache names it;
// empty when the folder holds no cache.
std::string SourceOfBuild(const fs::path& build) {
  std::ifstream cache(build / "CMakeCache.txt");
  const std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// run's programs and scripts: from the build tree when stcreplay runs from
// it (three folders up, beside CMake's cache) or --build names one, else
// installed beside it (bin/, libexec/stc-pbx/, share/stc-pbx/replay/ under
// the same prefix). The tree is found at run time, so the program carries
// no build path and two builds of one commit are the same.
void FindPrograms(Options& options) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (options.build.empty() && !ec) {
    const fs::path build = self.parent_path().parent_path().parent_path();
    if (!SourceOfBuild(build).empty()) options.build = build.string();
  }
  if (!options.build.empty()) {
    options.source = SourceOfBuild(options.build);
    options.gateway = options.build + "/cmd/gateway/gateway";
    options.bridgewatch = options.build + "/cmd/bridgewatch/bridgewatch";
    options.stcsim = options.build + "/tools/stcsim/stcsim";
    return;
  }
  const fs::path prefix = self.parent_path().parent_path();
  options.source = (prefix / STCREPLAY_DATA_DIR).string();
  options.gateway = (self.parent_path() / "gateway").string();
  options.bridgewatch = (self.parent_path() / "bridgewatch").string();
  options.stcsim = (prefix / STCREPLAY_LIBEXEC_DIR / "stcsim").string();
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    fmt::print(stderr, "stcreplay: {}\n{}", error, kUsage);
    return 2;
  }
  if (options.help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  FindPrograms(options);
  if (options.command == "show") return Show(options);
  return Run(options, args);
}

}  // namespace stcreplay
