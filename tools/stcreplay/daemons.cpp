/*
 * Gives AMI streams the user they logged in as, marks those of users outside the given set as
 * another client's, and judges from overlapping connections whether two daemons were captured. The
 * steps build on each other: NoteLogin fills Stream::user, MarkDaemons reads it to set
 * Stream::other, and HoldsBridgewatch skips the streams so marked, so they must run in that order.
 */
#include "tools/stcreplay/daemons.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <utility>

#include "tools/stcreplay/describe.h"

namespace stcreplay {

bool ConfigAmiUser(const std::string& path, std::string& user, std::string& error) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    YAML::Node node = root["asteriskAMIUser"];
    // The tests go from missing to non-scalar to empty, so the value is converted only when it is
    // a scalar; a list or a bare key is reported like a missing one.
    if (!node || !node.IsScalar() || node.as<std::string>().empty()) {
      error = path + ": no asteriskAMIUser in it";
      return false;
    }
    user = node.as<std::string>();
    return true;
  } catch (const YAML::Exception& e) {
    error = fmt::format("{}: not a readable config.yaml: {}", path, e.msg);
    return false;
  }
}

void NoteLogin(Summary& summary, const Record& r) {
  if (r.proto != Proto::kAmi || r.dir != Dir::kFromDaemon || r.greeting || r.gap) return;
  // Stream numbers start at 1: stream 3 is streams[2].
  Stream& s = summary.streams[r.stream - 1];
  if (s.user.empty() && ActionName(r.ami) == "login") s.user = std::string(r.ami.Get("Username"));
}

void MarkDaemons(Capture& capture, const std::set<std::string>& users) {
  for (const Record& r : capture.records) NoteLogin(capture.summary, r);
  MarkDaemons(capture.summary, users);
}

void MarkDaemons(Summary& summary, const std::set<std::string>& users) {
  auto& streams = summary.streams;
  std::set<std::string> seen;
  for (Stream& s : streams) {
    if (s.proto != Proto::kAmi || s.user.empty()) continue;
    seen.insert(s.user);
    // A connection whose login the capture missed cannot be told: taken
    // as a daemon's, as before.
    s.other = !users.empty() && !users.contains(s.user);
  }
  if (users.empty() && seen.size() > 1) {
    std::string list;
    for (const auto& u : seen) list += (list.empty() ? "" : ", ") + Printable(u);
    summary.warnings.push_back(
        fmt::format("AMI logins of {} users ({}): every connection is taken as a daemon's; give "
                    "--ami-user USER or --config FILE to say which are",
                    seen.size(), list));
  }
}

bool HoldsBridgewatch(const Capture& capture) {
  std::vector<std::pair<double, int>> edges;
  double last = 0;
  for (const Record& r : capture.records) last = std::max(last, r.time);
  for (const Stream& s : capture.summary.streams) {
    if (s.proto != Proto::kAmi || s.other) continue;
    edges.emplace_back(s.partial ? -1.0 : s.begin, 1);
    // A stream without a recorded close ends one second past the last record, so it still overlaps
    // one opened by that record.
    edges.emplace_back(s.closed_by ? s.closed_at : std::max(last, s.end) + 1, -1);
  }
  // bridgewatch's console link is bridgewatch's.
  for (const Stream& s : capture.summary.streams) {
    if (s.proto == Proto::kConsole) return true;
  }
  if (edges.empty()) return true;
  std::sort(edges.begin(), edges.end());  // a close before an open at the same time
  int open = 0, most = 0;
  // Connections from 0 to 5 and 4 to 9 reach 2; 0 to 5 and 5 to 9 stay at 1.
  for (const auto& [t, d] : edges) most = std::max(most, open += d);
  return most >= 2;
}

}  // namespace stcreplay
