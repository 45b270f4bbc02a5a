// The PBX as the daemon's AMI user sees it.
#include <fmt/format.h>
#include <strings.h>

#include <set>

#include "common/check/ami_probe.h"
#include "common/check/checks.h"

namespace check {
namespace {

// Holds one AMI conversation in a fixed order: connect, greeting, login, permissions, events,
// Logoff. A failure in the first three ends the check, since the later steps depend on them; a
// permission failure does not, so the events line still appears. CheckPbx owns the probe and lends
// it to CheckActions and CheckEvents by reference. The probe carries state between them: events
// that arrive while an answer is awaited are kept, and CheckEvents counts them later.
constexpr std::string_view kGreetingPrefix = "Asterisk Call Manager/";

// The write classes each action needs in manager.conf.
std::string_view ClassesFor(std::string_view action) {
  static const std::pair<std::string_view, std::string_view> kClasses[] = {
      {"Originate", "originate"},
      {"Redirect", "call"},
      {"Hangup", "call"},
      {"CoreShowChannels", "reporting"},
  };
  for (const auto& [name, classes] : kClasses) {
    if (name == action) return classes;
  }
  // An action without an entry, such as Ping, gives no class and so adds nothing to the advice.
  return "";
}

// Action names of a ListCommands answer: every header but Response and
// ActionID.
std::set<std::string> Listed(const Block& answer) {
  std::set<std::string> out;
  for (const auto& [name, value] : answer.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names go in as lower case and CheckActions looks them up the same way, so the PBX's spelling
    // of an action does not matter.
    if (lower != "response" && lower != "actionid") out.insert(lower);
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void CheckActions(Report& report, AmiProbe& probe, const std::string& user,
                  const std::vector<std::string_view>& actions, const Timing& timing) {
  std::string names;
  for (auto a : actions) names += (names.empty() ? "" : ", ") + std::string(a);
  const std::string what = fmt::format("PBX actions {} allowed for {}", names, user);
  auto answer = probe.Send({{"Action", "ListCommands"}}, "check-list", timing.answer);
  if (!answer) {
    report.Fail(what, "ListCommands: " + answer.error().message(),
                "check that the PBX answers manager actions");
    return;
  }
  if (answer->Get("Response") != "Success") {
    report.Fail(what, "ListCommands refused: " + answer->Get("Message"),
                "check the AMI user's permissions in the PBX's manager.conf");
    return;
  }
  std::set<std::string> listed = Listed(*answer);
  std::string missing, classes;
  for (auto a : actions) {
    if (listed.count(Lower(a)) != 0) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(a);
    std::string_view c = ClassesFor(a);
    // Names each class once: with Redirect and Hangup both missing, call is added for the first
    // and found for the second.
    if (!c.empty() && classes.find(c) == std::string::npos) {
      classes += (classes.empty() ? "" : ",") + std::string(c);
    }
  }
  if (missing.empty()) {
    report.Ok(what);
    return;
  }
  // When no missing action has a known class, for example when only Ping is missing, the hint uses
  // general words instead of an empty list.
  report.Fail(what, "not allowed: " + missing,
              fmt::format("add {} to the write = line of [{}] in the PBX's manager.conf",
                          classes.empty() ? "the classes they need" : classes, user));
}

void CheckEvents(Report& report, AmiProbe& probe, const std::string& user, const Timing& timing) {
  const std::string what = fmt::format("PBX sends events to {}", user);
  // An event may have arrived during the login or the ListCommands exchange; waiting only for a
  // new one could miss it.
  bool seen = !probe.TakeEvents().empty();
  while (!seen) {
    auto block = probe.NextBlock(timing.first_event);
    if (!block) break;
    // A block without an Event header does not count, and the loop waits for the next one.
    seen = !block->Get("Event").empty();
  }
  if (seen) {
    report.Ok(what);
    return;
  }
  report.Fail(what, fmt::format("no event within {} ms of the login", timing.first_event.count()),
              fmt::format("set read = all (at least system,call,agent,user) for [{}] in the "
                          "PBX's manager.conf",
                          user));
}

}  // namespace

void CheckPbx(Report& report, const configs::Config& config,
              const std::vector<std::string_view>& actions, const Timing& timing) {
  const std::string& host = config.AsteriskAMIHost;
  const std::string& port = config.AsteriskAMIPort;
  const std::string& user = config.AsteriskAMIUser;
  const std::string where = fmt::format("PBX {}:{}", host, port);

  auto probe = AmiProbe::Dial(host, port, timing.connect);
  if (!probe) {
    report.Fail(where + " reachable", probe.error().message(),
                "check asteriskAMIHost and asteriskAMIPort, and that the PBX's manager "
                "interface is enabled and listens there (manager.conf: enabled, port, bindaddr)");
    return;
  }
  report.Ok(where + " reachable");

  auto greeting = probe->Greeting(timing.answer);
  // Only the start is compared, so the version after the slash does not matter. The failure quotes
  // the line received, which helps to recognise the other service, for example by its SSH banner.
  if (!greeting || !greeting->starts_with(kGreetingPrefix)) {
    report.Fail(where + " greeting",
                greeting ? fmt::format("\"{}\" is not an AMI greeting", *greeting)
                         : greeting.error().message(),
                "asteriskAMIPort must name the manager interface's port, not another service");
    return;
  }
  report.Ok(fmt::format("{} greeting \"{}\"", where, *greeting));

  // The daemon's own login: user and secret, events as the user's defaults.
  auto login =
      probe->Send({{"Action", "Login"}, {"Username", user}, {"Secret", config.AsteriskAMISecret}},
                  "check-login", timing.answer);
  // There are two ways to fail. Without an answer, which includes a value refused unsent for its
  // line break, the probe's error is shown; an answer other than Success shows the PBX's own
  // Message, such as "Authentication failed".
  if (!login || login->Get("Response") != "Success") {
    report.Fail(fmt::format("PBX login as {}", user),
                login ? login->Get("Message") : login.error().message(),
                "check asteriskAMIUser and asteriskAMISecret against the PBX's manager.conf "
                "(a refused login makes the daemon stop trying)");
    return;
  }
  report.Ok(fmt::format("PBX login as {}", user));

  CheckActions(report, *probe, user, actions, timing);
  CheckEvents(report, *probe, user, timing);
  // Polite end; the answer does not matter.
  (void)probe->Send({{"Action", "Logoff"}}, "check-logoff", timing.answer);
}

}  // namespace check
