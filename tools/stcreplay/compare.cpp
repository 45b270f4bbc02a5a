#include "tools/stcreplay/compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "tools/stcreplay/daemons.h"
#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

struct Item {
  int index;
  std::string text;
};

constexpr size_t kLookAhead = 256;

// Lines up a[i0, i1) and b[j0, j1) by a longest common subsequence.
void Exact(const std::vector<Item>& a, size_t i0, size_t i1, const std::vector<Item>& b, size_t j0,
           size_t j1, std::vector<Pair>& out) {
  const size_t n = i1 - i0, m = j1 - j0;
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = a[i0 + i].text == b[j0 + j].text ? at(i + 1, j + 1) + 1
                                                  : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i0 + i].text == b[j0 + j].text) {
      out.push_back({'=', a[i0 + i].index, b[j0 + j].index, a[i0 + i].text});
      ++i, ++j;
    } else if (j >= m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
      out.push_back({'-', a[i0 + i].index, -1, a[i0 + i].text});
      ++i;
    } else {
      out.push_back({'+', -1, b[j0 + j].index, b[j0 + j].text});
      ++j;
    }
  }
}

// Walks both lists; at a mismatch, skips on the side whose next match is
// nearer within the look-ahead.
void Greedy(const std::vector<Item>& a, size_t i, size_t i1, const std::vector<Item>& b, size_t j,
            size_t j1, std::vector<Pair>& out) {
  while (i < i1 || j < j1) {
    if (i < i1 && j < j1 && a[i].text == b[j].text) {
      out.push_back({'=', a[i].index, b[j].index, a[i].text});
      ++i, ++j;
      continue;
    }
    size_t skip_b = kLookAhead + 1, skip_a = kLookAhead + 1;
    for (size_t k = 1; i < i1 && k <= kLookAhead && j + k < j1; ++k) {
      if (b[j + k].text == a[i].text) {
        skip_b = k;
        break;
      }
    }
    for (size_t k = 1; j < j1 && k <= kLookAhead && i + k < i1; ++k) {
      if (a[i + k].text == b[j].text) {
        skip_a = k;
        break;
      }
    }
    if (j < j1 && (i >= i1 || skip_b < skip_a)) {
      out.push_back({'+', -1, b[j].index, b[j].text});
      ++j;
    } else {
      out.push_back({'-', a[i].index, -1, a[i].text});
      ++i;
    }
  }
}

// Lines up two lists by their texts: what both begin and end with as it
// is, the rest exactly when small enough.
std::vector<Pair> LineUp(const std::vector<Item>& a, const std::vector<Item>& b,
                         size_t max_cells = kMaxCells) {
  std::vector<Pair> out;
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head].text == b[head].text) {
    out.push_back({'=', a[head].index, b[head].index, a[head].text});
    ++head;
  }
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail].text == b[b.size() - 1 - tail].text) {
    ++tail;
  }
  const size_t i1 = a.size() - tail, j1 = b.size() - tail;
  if ((i1 - head + 1) * (j1 - head + 1) <= max_cells) {
    Exact(a, head, i1, b, head, j1, out);
  } else {
    Greedy(a, head, i1, b, head, j1, out);
  }
  for (size_t k = 0; k < tail; ++k) {
    out.push_back({'=', a[i1 + k].index, b[j1 + k].index, a[i1 + k].text});
  }
  return out;
}

bool IsFrame(const Record& r) {
  return r.proto == Proto::kStc && r.dir == Dir::kFromDaemon && !r.gap;
}
bool IsAction(const Record& r) {
  return r.proto == Proto::kAmi && r.dir == Dir::kFromDaemon && !r.greeting && !r.gap;
}
bool IsConsoleOut(const Record& r) {
  return r.proto == Proto::kConsole && r.dir == Dir::kFromDaemon && !r.gap;
}
bool IsLogin(const Record& r) {
  return IsAction(r) && ActionName(r.ami) == "login";
}

// What a gap explains is shown, not counted ('~'): what the replay has
// alone where the capture missed the daemon's own bytes (between the
// captured lines around the gap), and what the capture has alone within
// kGapReaction after it missed bytes to a daemon (the input it reacted to
// may be what is missing, so the replay never had it).
constexpr double kGapReaction = 1.0;

void MarkGaps(std::vector<Pair>& pairs, const Capture& capture,
              const std::vector<const Record*>& gaps, Proto proto) {
  if (gaps.empty()) return;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> before(pairs.size(), -inf), after(pairs.size(), inf);
  double last = -inf;
  for (size_t i = 0; i < pairs.size(); ++i) {
    before[i] = last;
    if (pairs[i].captured >= 0) last = capture.records[pairs[i].captured].time;
  }
  last = inf;
  for (size_t i = pairs.size(); i-- > 0;) {
    after[i] = last;
    if (pairs[i].captured >= 0) last = capture.records[pairs[i].captured].time;
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    Pair& p = pairs[i];
    for (const Record* g : gaps) {
      if (p.mark == '+' && g->dir == Dir::kFromDaemon && g->proto == proto &&
          g->time >= before[i] && g->time <= after[i]) {
        p.mark = '~';
      }
      if (p.mark == '-' && g->dir == Dir::kToDaemon) {
        const double t = capture.records[p.captured].time;
        if (t >= g->time && t <= g->time + kGapReaction) p.mark = '~';
      }
    }
  }
}

}  // namespace

std::vector<Pair> LineUpTexts(const std::vector<std::string>& a, const std::vector<std::string>& b,
                              size_t max_cells) {
  auto items = [](const std::vector<std::string>& texts) {
    std::vector<Item> out;
    for (size_t i = 0; i < texts.size(); ++i) out.push_back({static_cast<int>(i), texts[i]});
    return out;
  };
  return LineUp(items(a), items(b), max_cells);
}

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

  auto holds = [&](Proto proto) {
    return std::any_of(capture.summary.streams.begin(), capture.summary.streams.end(),
                       [&](const Stream& s) { return s.proto == proto; });
  };
  // What the capture has no connection for cannot be compared.
  auto not_held = [&](std::string title, const char* what) {
    Section s;
    s.title = std::move(title);
    s.note = fmt::format("the capture holds no {} connection: not compared", what);
    c.sections.push_back(std::move(s));
  };
  // A capture begun inside a connection may open with what the daemons did
  // about inputs from before it: nothing in the replay can cause those.
  double first_input = std::numeric_limits<double>::infinity();
  if (std::any_of(capture.summary.streams.begin(), capture.summary.streams.end(),
                  [](const Stream& s) { return s.partial; })) {
    for (const Record& r : capture.records) {
      if (r.dir == Dir::kToDaemon && !r.greeting) {
        first_input = r.time;
        break;
      }
    }
  } else {
    first_input = -std::numeric_limits<double>::infinity();
  }
  // Gaps the capture has (see MarkGaps).
  std::vector<const Record*> gaps;
  for (const Record& r : capture.records) {
    if (r.gap && !OfOtherClient(capture, r)) gaps.push_back(&r);
  }
  auto section = [&](std::string title, const std::function<bool(const Record&)>& take,
                     const char* keepalive_name, Proto proto) {
    size_t kc = 0, kr = 0;
    // Only the daemons' connections are compared: the replay's are theirs.
    auto a = collect(
        capture.records, from_capture,
        [&](const Record& r) { return take(r) && !OfOtherClient(capture, r); }, kc);
    auto b = collect(run.received, from_run, take, kr);
    Section s;
    s.title = std::move(title);
    s.note = fmt::format("{} left out: captured {}, replayed {}", keepalive_name, kc, kr);
    s.pairs = LineUp(a, b);
    MarkGaps(s.pairs, capture, gaps, proto);
    for (auto& p : s.pairs) {
      if (p.mark == '+' && run.received[p.replayed].at >= run.capture_end) p.mark = '>';
      if (p.mark == '-' && capture.records[p.captured].time < first_input) p.mark = '<';
      if (p.mark == '>' || p.mark == '<' || p.mark == '~') continue;
      if (p.mark == '-') c.captured_only.insert(p.captured);
      if (p.mark == '+') c.replayed_only.insert(p.replayed);
      s.differs |= p.mark != '=';
    }
    c.differs |= s.differs;
    c.sections.push_back(std::move(s));
  };
  if (holds(Proto::kStc)) {
    section("gateway: frames sent to the STC", IsFrame, "heartbeats", Proto::kStc);
  } else {
    not_held("gateway: frames sent to the STC", "STC");
  }
  if (holds(Proto::kConsole)) {
    section("bridgewatch: frames and lines sent to the console peer", IsConsoleOut, "heartbeats",
            Proto::kConsole);
  }
  const char* actions = run.bridgewatch ? "gateway and bridgewatch: AMI actions"
                                        : "gateway: AMI actions (no bridgewatch connection in "
                                          "the capture: replayed without it)";
  if (!holds(Proto::kAmi)) {
    not_held(actions, "AMI");
    return c;
  }
  section(
      actions, [](const Record& r) { return IsAction(r) && !IsLogin(r); }, "Ping", Proto::kAmi);

  size_t captured_logins = 0, replayed_logins = 0;
  // An AMI connection open when the capture began had logged in before it.
  for (const auto& s : capture.summary.streams)
    captured_logins += s.proto == Proto::kAmi && !s.other && s.partial;
  for (const auto& r : capture.records) captured_logins += IsLogin(r) && !OfOtherClient(capture, r);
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
      const char* tag =
          p.mark == '-'   ? "  <- captured only"
          : p.mark == '+' ? "  <- replayed only"
          : p.mark == '<' ? "  <- captured before the capture's first input: not counted"
          : p.mark == '~' ? (p.captured >= 0 ? "  <- captured only, after a gap: not counted"
                                             : "  <- replayed only, in a gap of the capture: "
                                               "not counted")
                          : "";
      fmt::print("  {} {} {}  {}{}\n", p.mark, captured, replayed, Printable(p.text), tag);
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
