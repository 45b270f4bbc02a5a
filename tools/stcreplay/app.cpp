#include "tools/stcreplay/app.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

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

void PrintWarnings(const Summary& summary) {
  for (const auto& w : summary.warnings) fmt::print(stderr, "stcreplay: warning: {}\n", w);
}

// Reads the capture or says in one line why not; the warnings too, unless
// the process starts itself again, which tells them.
bool Load(const Options& options, Capture& capture, bool warn = true) {
  std::set<std::string> users(options.ami_users.begin(), options.ami_users.end());
  for (const auto& path : options.configs) {
    std::string user, why;
    if (!ConfigAmiUser(path, user, why)) {
      fmt::print(stderr, "stcreplay: {}\n", why);
      return false;
    }
    users.insert(user);
  }
  ReadError error;
  if (!LoadCapture(options.capture, options.ports, capture, error)) {
    fmt::print(stderr, "stcreplay: {}\n", error.message);
    return false;
  }
  const auto sites = FindSites(capture);
  if (!options.site.empty()) {
    if (!KeepSite(capture, options.site)) {
      fmt::print(
          stderr,
          "stcreplay: {}: no site with address {} (give its PBX's or its daemons' address)\n",
          options.capture, options.site);
      for (const auto& site : sites) fmt::print(stderr, "  site {}\n", SiteText(site));
      return false;
    }
  } else if (sites.size() > 1) {
    fmt::print(stderr,
               "stcreplay: {}: a capture of {} sites; give --site ADDRESS to take one of them:\n",
               options.capture, sites.size());
    for (const auto& site : sites) fmt::print(stderr, "  site {}\n", SiteText(site));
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

int Show(const Options& options) {
  Capture capture;
  if (!Load(options, capture)) return 2;
  for (const auto& s : capture.summary.streams) {
    std::string closed;
    if (s.closed_by) {
      closed = fmt::format(" (closed by the {} at {:.3f})", s.closed_by == 'd' ? "daemon" : "peer",
                           s.closed_at);
    }
    fmt::print("stream #{} {} daemon {} peer {}{}{}{}\n", s.id,
               s.proto == Proto::kAmi ? "AMI" : "STC", s.daemon, s.peer,
               s.partial ? " (began before the capture)" : "", closed, Whose(s));
  }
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
  if (options.build.empty()) options.build = STCREPLAY_BUILD_DIR;
  if (options.source.empty()) options.source = STCREPLAY_SOURCE_DIR;
  if (options.command == "show") return Show(options);
  return Run(options, args);
}

}  // namespace stcreplay
