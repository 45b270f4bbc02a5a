#include "tools/stcreplay/compare.h"

#include <fmt/format.h>

#include <functional>

#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

struct Item {
  int index;
  std::string text;
};

// Lines up two lists by a longest common subsequence of their texts.
std::vector<Pair> LineUp(const std::vector<Item>& a, const std::vector<Item>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] =
          a[i].text == b[j].text ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<Pair> out;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i].text == b[j].text) {
      out.push_back({'=', a[i].index, b[j].index, a[i].text});
      ++i, ++j;
    } else if (j >= m || (i < n && lcs[i + 1][j] >= lcs[i][j + 1])) {
      out.push_back({'-', a[i].index, -1, a[i].text});
      ++i;
    } else {
      out.push_back({'+', -1, b[j].index, b[j].text});
      ++j;
    }
  }
  return out;
}

bool IsFrame(const Record& r) {
  return r.proto == Proto::kStc && r.dir == Dir::kFromDaemon;
}
bool IsAction(const Record& r) {
  return r.proto == Proto::kAmi && r.dir == Dir::kFromDaemon && !r.greeting;
}
bool IsLogin(const Record& r) {
  return IsAction(r) && ActionName(r.ami) == "login";
}

}  // namespace

Comparison Compare(const Capture& capture, const RunResult& run) {
  Comparison c;
  auto collect = [](auto&& records, auto get, const std::function<bool(const Record&)>& take,
                    size_t& keepalive) {
    std::vector<Item> items;
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = get(records[i]);
      if (!take(r)) continue;
      if (IsKeepAlive(r)) {
        ++keepalive;
        continue;
      }
      items.push_back({static_cast<int>(i), Normal(r)});
    }
    return items;
  };
  auto from_capture = [](const Record& r) -> const Record& { return r; };
  auto from_run = [](const Replayed& r) -> const Record& { return r.record; };

  auto section = [&](std::string title, const std::function<bool(const Record&)>& take,
                     const char* keepalive_name) {
    size_t kc = 0, kr = 0;
    auto a = collect(capture.records, from_capture, take, kc);
    auto b = collect(run.received, from_run, take, kr);
    Section s;
    s.title = std::move(title);
    s.note = fmt::format("{} left out: captured {}, replayed {}", keepalive_name, kc, kr);
    s.pairs = LineUp(a, b);
    for (auto& p : s.pairs) {
      if (p.mark == '+' && run.received[p.replayed].at >= run.capture_end) p.mark = '>';
      if (p.mark == '>') continue;
      if (p.mark == '-') c.captured_only.insert(p.captured);
      if (p.mark == '+') c.replayed_only.insert(p.replayed);
      s.differs |= p.mark != '=';
    }
    c.differs |= s.differs;
    c.sections.push_back(std::move(s));
  };
  section("gateway: frames sent to the STC", IsFrame, "heartbeats");
  section(
      "gateway and bridgewatch: AMI actions",
      [](const Record& r) { return IsAction(r) && !IsLogin(r); }, "Ping");

  size_t captured_logins = 0, replayed_logins = 0;
  // An AMI connection open when the capture began had logged in before it.
  for (const auto& s : capture.summary.streams)
    captured_logins += s.proto == Proto::kAmi && s.partial;
  for (const auto& r : capture.records) captured_logins += IsLogin(r);
  for (const auto& r : run.received) replayed_logins += IsLogin(r.record);
  Section logins;
  logins.title = "AMI logins";
  logins.note = fmt::format("captured {}, replayed {}", captured_logins, replayed_logins);
  logins.differs = captured_logins != replayed_logins;
  c.differs |= logins.differs;
  c.sections.push_back(std::move(logins));
  return c;
}

void PrintComparison(const Comparison& c, const Capture& capture, const RunResult& run) {
  for (const auto& s : c.sections) {
    fmt::print("\n{}{} ({})\n", s.title, s.differs ? " DIFFERS" : "", s.note);
    for (const auto& p : s.pairs) {
      std::string captured = p.captured >= 0
                                 ? fmt::format("{:9.3f}", capture.records[p.captured].time)
                                 : std::string(9, ' ');
      std::string replayed = p.replayed >= 0 ? fmt::format("{:9.3f}", run.received[p.replayed].at)
                                             : std::string(9, ' ');
      const char* tag = p.mark == '-'   ? "  <- captured only"
                        : p.mark == '+' ? "  <- replayed only"
                                        : "";
      fmt::print("  {} {} {}  {}{}\n", p.mark, captured, replayed, p.text, tag);
    }
  }
  fmt::print("\nt_extension at the end ({}; * changed during the run)\n", run.table_source);
  for (const auto& [exten, row] : run.end) {
    auto before = run.start.find(exten);
    bool changed = before == run.start.end() || !(before->second == row);
    fmt::print("  {} {}\n", changed ? '*' : ' ', RowText(row));
  }
  fmt::print("\n{}\n",
             c.differs ? "the replay DIFFERS from the capture" : "the replay matches the capture");
}

}  // namespace stcreplay
