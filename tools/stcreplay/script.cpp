#include "tools/stcreplay/script.h"

#include <algorithm>
#include <map>

#include "tools/stcreplay/daemons.h"
#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

// Events this close to the end of a login on the same connection, with
// nothing else between, are the login's own (FullyBooted); copies of one event on several
// connections within this window are one event sent to every session.
constexpr double kLoginEventWindow = 0.05;
constexpr double kSameEventWindow = 0.25;

struct Pending {
  std::string name;
  double at;
  std::vector<pbxsim::Headers> answer;
};

}  // namespace

pbxsim::Headers HeadersOf(const ami::Message& m) {
  pbxsim::Headers out;
  ForEachHeaderLine(m, [&](std::string_view name, std::string_view line) {
    out.emplace_back(std::string(name), std::string(line));
  });
  return out;
}

Script MakeScript(const Capture& capture) {
  Script script;
  const auto& records = capture.records;
  std::map<std::pair<int, std::string>, Pending> pending;  // (stream, ActionID)
  std::vector<Pending> answered;
  std::map<int, double> login_end;  // stream -> when its login was accepted
  std::vector<double> login_times;
  bool greeting_taken = false, anchored = false;
  struct Candidate {
    double at;
    std::string text;
    std::vector<int> streams;
  };
  std::vector<Candidate> kept;
  std::map<int, size_t> stc_index;  // STC stream -> 1, 2, ...
  for (const auto& s : capture.summary.streams) {
    if (s.proto == Proto::kStc) stc_index[s.id] = stc_index.size() + 1;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (OfOtherClient(capture, r)) continue;       // never replayed: not what the daemons met
    if (r.gap || r.proto == Proto::kDb) continue;  // the replay has a database of its own
    if (r.proto == Proto::kConsole) {
      // What the console peer sent is sent again; a line bridgewatch sent
      // was typed on its standard input, and is typed again.
      const bool line = r.piece.kind == stcsim::Piece::kText;
      if (r.dir == Dir::kFromDaemon && !line) continue;  // its own frames
      Step step;
      step.kind = r.dir == Dir::kToDaemon ? Step::kConsoleSend : Step::kConsoleType;
      step.at = r.time;
      step.bytes = r.piece.bytes;
      if (step.kind == Step::kConsoleType) step.bytes.push_back('\n');
      step.record = i;
      script.steps.push_back(std::move(step));
      continue;
    }
    script.end = std::max(script.end, r.time);
    if (r.proto == Proto::kStc) {
      if (r.dir != Dir::kToDaemon || r.piece.bytes.empty()) continue;
      Step step;
      step.kind = Step::kStcSend;
      step.at = r.time;
      step.bytes = r.piece.bytes;
      step.stc_connections = stc_index[r.stream];
      step.record = i;
      script.steps.push_back(std::move(step));
      continue;
    }
    if (r.greeting) {
      if (!greeting_taken) script.pbx.greeting = r.text + "\r\n";
      greeting_taken = true;
      continue;
    }
    const std::string id(r.ami.Get("ActionID"));
    if (r.dir == Dir::kFromDaemon) {
      const std::string name = ActionName(r.ami);
      if (name == "login" && !anchored) {
        script.anchor = r.time;
        anchored = true;
      }
      if (!name.empty()) pending[{r.stream, id}] = {name, r.time, {}};
      continue;
    }
    auto it = id.empty() ? pending.end() : pending.find({r.stream, id});
    if (it != pending.end()) {
      it->second.answer.push_back(HeadersOf(r.ami));
      if (r.ami.Has("Response") && it->second.name == "login" &&
          r.ami.Get("Response") == "Success") {
        login_end[r.stream] = r.time;
        login_times.push_back(r.time);
        script.pbx.login_events.emplace_back();
      }
      continue;
    }
    if (!r.ami.Has("Event")) continue;
    auto login = login_end.find(r.stream);
    if (login != login_end.end() && r.time - login->second <= kLoginEventWindow) {
      script.pbx.login_events.back().push_back(HeadersOf(r.ami));
      login->second = r.time;
      continue;
    }
    login_end.erase(r.stream);  // only events right after the login are its own
    const std::string text = Normal(r);
    bool merged = false;
    for (auto k = kept.rbegin(); k != kept.rend() && r.time - k->at <= kSameEventWindow; ++k) {
      if (k->text == text &&
          std::find(k->streams.begin(), k->streams.end(), r.stream) == k->streams.end()) {
        k->streams.push_back(r.stream);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    kept.push_back({r.time, text, {r.stream}});
    Step step;
    step.kind = Step::kEvent;
    step.at = r.time;
    step.event = HeadersOf(r.ami);
    step.record = i;
    script.steps.push_back(std::move(step));
  }
  for (auto& [key, p] : pending) {
    if (!p.answer.empty()) answered.push_back(std::move(p));
  }
  std::stable_sort(answered.begin(), answered.end(),
                   [](const Pending& a, const Pending& b) { return a.at < b.at; });
  for (auto& p : answered) script.pbx.answers[p.name].push_back(std::move(p.answer));

  // The PBX closing AMI connections: one drop for those closed together.
  std::vector<double> drops;
  for (const auto& s : capture.summary.streams) {
    if (s.proto == Proto::kAmi && !s.other && s.closed_by == 'p') drops.push_back(s.closed_at);
  }
  // The STC ending gateway's link.
  for (const auto& s : capture.summary.streams) {
    if (s.proto != Proto::kStc || s.closed_by != 'p') continue;
    Step step;
    step.kind = Step::kStcDrop;
    step.at = s.closed_at;
    step.stc_connections = stc_index[s.id];
    script.steps.push_back(step);
  }
  std::sort(drops.begin(), drops.end());
  double last = -1e9;
  for (double d : drops) {
    if (d - last > kSameEventWindow) {
      Step step;
      step.kind = Step::kDrop;
      step.at = d;
      script.steps.push_back(step);
    }
    last = d;
  }
  std::stable_sort(script.steps.begin(), script.steps.end(),
                   [](const Step& a, const Step& b) { return a.at < b.at; });
  if (!script.steps.empty()) script.end = std::max(script.end, script.steps.back().at);
  for (const auto& s : capture.summary.streams) {
    script.logins_before += s.proto == Proto::kAmi && !s.other && s.partial;
  }
  std::sort(login_times.begin(), login_times.end());
  for (auto& step : script.steps) {
    const auto after = std::upper_bound(login_times.begin(), login_times.end(), step.at);
    step.logins = script.logins_before + static_cast<size_t>(after - login_times.begin());
    if (after != login_times.begin()) step.after_login = step.at - *(after - 1);
  }
  script.logins = script.logins_before + login_times.size();
  script.login_captured = anchored;
  return script;
}

}  // namespace stcreplay
