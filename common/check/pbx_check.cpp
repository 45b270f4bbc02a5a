// The PBX as the daemon's AMI user sees it, through the probe that holds
// the AMI client's bounds.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/amisession/tls_config.h"
#include "common/check/checks.h"
#include "pkg/ami/login.h"
#include "pkg/ami/probe.h"

namespace check {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only this start is compared, because the version after the slash differs between PBX releases.
constexpr std::string_view kGreetingPrefix = "Asterisk Call Manager/";
// Logoff is a courtesy: its answer is waited for only briefly.
constexpr milliseconds kLogoffWait{2000};
// A greeting shown in a FAIL line is cut to this many bytes.
constexpr size_t kShownGreeting = 80;

// Each step waits at most its own limit, and never past the end of the
// whole conversation.
class Budget {
 public:
  // The time runs from construction and is not restarted by a later step. A steady clock keeps it
  // right when the system's time is set.
  explicit Budget(milliseconds total) : end_(Clock::now() + total) {}
  // Gives a point in time, not a length. With 10 s in total and 8 s gone, a step of 5 s ends after
  // 2 s.
  netx::Deadline For(milliseconds step) const { return std::min(Clock::now() + step, end_); }

 private:
  Clock::time_point end_;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes in the kernel's timeout as well as the program's own deadline, which DialProblem tells
// apart by the error's number.
bool TimedOut(const errors::Error& error) {
  return error.code() == errors::Code::kTimeout;
}

// Whole seconds since `started`, rounded.
long long Waited(Clock::time_point started) {
  // Measured, not copied from the step's limit, since Budget may have cut the wait short. 1499 ms
  // gives 1 and 1500 ms gives 2.
  auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  return (waited.count() + 500) / 1000;
}

// A probe's error in plain words; a wait that ran out says what did not
// come, and for how long it was waited for.
std::string Plain(const errors::Error& error, Clock::time_point started, std::string_view missing) {
  if (!TimedOut(error)) return error.message();
  return fmt::format("{} within {} s", missing, Waited(started));
}

std::string Joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// The write classes each action needs in manager.conf.
std::string_view ClassesFor(std::string_view action) {
  // The views point at string literals, so a returned one stays valid. Names are compared with
  // their case, and an action not in the table gives "", which CheckActions has to allow for.
  static const std::pair<std::string_view, std::string_view> kClasses[] = {
      {"Originate", "originate"},
      {"Redirect", "call"},
      {"Hangup", "call"},
      {"CoreShowChannels", "reporting"},
  };
  for (const auto& [name, classes] : kClasses) {
    if (name == action) return classes;
  }
  return "";
}

// Action names of a ListCommands answer: every header but Response and
// ActionID, in lower case.
std::set<std::string> Listed(const ami::Message& answer) {
  std::set<std::string> out;
  // ListCommands answers with one header for each action, the action as its name and a description
  // as its value, so the values are ignored. Lower case lets CheckActions compare without regard
  // to case.
  answer.ForEachHeader([&](std::string_view name, std::string_view) {
    std::string lower = Lower(name);
    if (lower != "response" && lower != "actionid") out.insert(lower);
  });
  return out;
}

// The checks after a failed one, each left out with the reason.
void SkipFrom(Report& report, const std::vector<std::string>& steps, size_t first,
              std::string_view why) {
  // The index is that of the first check not made, usually one past the failed one: with five
  // steps, 3 skips the last two.
  for (size_t i = first; i < steps.size(); ++i) report.Skip(steps[i], why);
}

// The PBX speaks first on a new connection, so this has to run before an action is sent.
bool CheckGreeting(Report& report, ami::Probe& probe, const std::string& what, const Timing& timing,
                   const Budget& budget) {
  const auto started = Clock::now();
  auto greeting = probe.Greeting(budget.For(timing.answer));
  if (!greeting) {
    report.Fail(what, Plain(greeting.error(), started, "no greeting"),
                "asteriskAMIPort must name the manager interface's port, not another service");
    return false;
  }
  // Other services greet too, SSH with its own banner for one, so getting a line is not enough.
  if (!greeting->starts_with(kGreetingPrefix)) {
    std::string shown = greeting->substr(0, kShownGreeting);
    // Dots are added only when something was cut: a greeting of exactly 80 bytes is shown whole.
    if (shown.size() < greeting->size()) shown += "...";
    report.Fail(what, fmt::format("\"{}\" is not an AMI greeting", shown),
                "asteriskAMIPort must name the manager interface's port, not another service");
    return false;
  }
  report.Ok(fmt::format("{} \"{}\"", what, *greeting));
  return true;
}

// The daemon's own login, of the configured kind: user and secret (or the
// MD5 key over a challenge), events as the user's defaults.
bool CheckLogin(Report& report, ami::Probe& probe, const configs::Config& config,
                const std::string& what, const Timing& timing, const Budget& budget) {
  // Parsed again although the key's own rule tests it, because the login below needs the kind
  // itself.
  auto kind = ami::ParseAuthKind(config.AsteriskAMIAuth);
  if (!kind) {
    report.Fail(what, kind.error().message(),
                "set asteriskAMIAuth to plain or md5, or leave it out (the daemon does not log "
                "in with any other value)");
    return false;
  }
  const auto started = Clock::now();
  // One deadline covers the whole login. The md5 way takes two actions, the challenge and then the
  // login, so the second gets only the time the first left over.
  const netx::Deadline deadline = budget.For(timing.answer);
  // LogIn makes the actions and the lambda carries each one over the probe. It captures by
  // reference, which is sound only while this call runs.
  auto login = ami::LogIn(*kind, config.AsteriskAMIUser, config.AsteriskAMISecret,
                          [&](const ami::Message& action) -> errors::Result<ami::Reply> {
                            auto response = probe.Send(action, deadline);
                            if (!response) return errors::Fail(response.error());
                            return ami::Reply{.response = std::move(*response)};
                          });
  // An error here means that no usable answer came. A refusal is an answer and is dealt with next.
  if (!login) {
    report.Fail(what, Plain(login.error(), started, "no answer to the login"),
                "check that asteriskAMIHost and asteriskAMIPort name the PBX's manager interface");
    return false;
  }
  // A refused login arrives as a normal message, so only the header tells it apart. Anything but
  // "Success" counts as refused, a missing header included.
  if (login->response.Get("Response") != "Success") {
    std::string cause(login->response.Get("Message"));
    // The PBX's own words are preferred; this text stands in when it gave none.
    if (cause.empty()) cause = "the PBX refused the login";
    if (*kind == ami::AuthKind::kMd5) cause += " (md5 challenge login)";
    report.Fail(what, cause,
                "check asteriskAMIUser and asteriskAMISecret against the PBX's manager.conf "
                "(a refused login makes the daemon stop trying)");
    return false;
  }
  report.Ok(fmt::format("{} ({})", what,
                        *kind == ami::AuthKind::kMd5 ? "md5 challenge: no secret sent" : "plain"));
  return true;
}

// ListCommands names only the actions this user may use, so the permissions can be read without
// running a call action such as Originate.
void CheckActions(Report& report, ami::Probe& probe, const std::string& what,
                  const std::string& user, const std::vector<std::string_view>& actions,
                  const Timing& timing, const Budget& budget) {
  const auto started = Clock::now();
  // Taken before the action is sent, so that only events arriving during the wait are counted: 12
  // before and 15 after gives 3.
  const size_t events_before = probe.events_seen();
  auto answer = probe.Send(ami::Message{{"Action", "ListCommands"}}, budget.For(timing.answer));
  if (!answer) {
    std::string cause = Plain(answer.error(), started, "no answer to ListCommands");
    // Events in the meantime show that the connection was alive although the action got no answer.
    if (size_t events = probe.events_seen() - events_before; events > 0) {
      cause += fmt::format(" ({} events came meanwhile)", events);
    }
    report.Fail(what, cause, "check that the PBX answers manager actions");
    return;
  }
  if (answer->Get("Response") != "Success") {
    report.Fail(what, fmt::format("ListCommands refused: {}", answer->Get("Message")),
                "check the AMI user's permissions in the PBX's manager.conf");
    return;
  }
  std::set<std::string> listed = Listed(*answer);
  std::string missing, classes;
  for (auto a : actions) {
    if (listed.count(Lower(a)) != 0) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(a);
    std::string_view c = ClassesFor(a);
    // Redirect and Hangup share the class call, which must be named once. Searching for a
    // substring is enough because no class name in the table is part of another. Redirect, Hangup
    // and CoreShowChannels missing together give "call,reporting".
    if (!c.empty() && classes.find(c) == std::string::npos) {
      classes += (classes.empty() ? "" : ",") + std::string(c);
    }
  }
  if (missing.empty()) {
    report.Ok(what);
    return;
  }
  // An action without a known class still appears among the missing. If none of them has one, the
  // hint falls back to general words.
  report.Fail(what, "not allowed: " + missing,
              fmt::format("add {} to the write = line of [{}] in the PBX's manager.conf",
                          classes.empty() ? "the classes they need" : classes, user));
}

void CheckEvents(Report& report, ami::Probe& probe, const std::string& what,
                 const std::string& user, const Timing& timing, const Budget& budget) {
  const auto started = Clock::now();
  // The first event passes the check, whatever it is. It has a limit of its own because it comes
  // unasked, not as the answer to an action.
  auto event = probe.NextEvent(budget.For(timing.first_event));
  if (event) {
    report.Ok(what);
    return;
  }
  // A user without the right read classes gets no refusal, just silence, so a wait that ran out
  // has its own wording and the hint points at those classes.
  report.Fail(what,
              TimedOut(event.error())
                  ? fmt::format("no event within {} s of the login", Waited(started))
                  : event.error().message(),
              fmt::format("give [{}] in the PBX's manager.conf the read = classes and "
                          "eventfilter = lines of /usr/share/stc-pbx/manager.conf.example "
                          "(system lets FullyBooted through at each login)",
                          user));
}

// A failed handshake in plain words: "certificate rejected: unknown CA
// (...)", "handshake failed: wrong version number", or the wait.
std::string TlsProblem(const errors::Error& error, Clock::time_point started) {
  if (TimedOut(error)) {
    return fmt::format("the connection was taken but no TLS handshake came within {} s",
                       Waited(started));
  }
  // "dial tls host:port: <what went wrong>"
  const std::string& text = error.message();
  // Searches from the front, unlike DialProblem, because the reason may hold a colon and a blank
  // itself. "dial tls pbx:5039: certificate rejected: unknown CA" keeps "certificate rejected:
  // unknown CA", where a search from the end would leave "unknown CA".
  size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// The TLS line: what was agreed and shown, and whether the certificate
// lasts long enough.
void CheckCertificate(Report& report, const std::string& what, const tls::PeerCertificate& peer,
                      const Timing& timing) {
  // Needs the system's clock, since the certificate's end is a calendar time in seconds; the
  // steady clock used for the waits has no date.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Whole days, rounded toward zero: 36 hours left counts as 1, and two days past the end gives
  // -2.
  const long long days = (peer.not_after - static_cast<long long>(now)) / 86400;
  const std::string shown = fmt::format("{} {}, {}", what, peer.protocol, peer.subject);
  // The limit itself still passes: with a minimum of 14, 14 days are accepted and 13 are not.
  if (days < timing.tls_min_days_left) {
    report.Fail(shown,
                fmt::format("the certificate has {} days left (fewer than {})", days,
                            timing.tls_min_days_left),
                "renew the PBX's certificate (tlscertfile in manager.conf, or the relay's)");
    return;
  }
  report.Ok(fmt::format("{}, certificate valid {} more days", shown, days));
}

}  // namespace

// Each step needs the one before it, so a failed connection, greeting or login ends the run and
// the remaining steps are written as skipped. The five steps therefore get a row whichever way it
// goes. A failed action check is the exception: events are still tested while the connection is
// open.
void CheckPbx(Report& report, const configs::Config& config,
              const std::vector<std::string_view>& actions, const Timing& timing) {
  const std::string& host = config.AsteriskAMIHost;
  const std::string& port = config.AsteriskAMIPort;
  const std::string& user = config.AsteriskAMIUser;
  const std::string where = fmt::format("PBX {}:{}", host, port);
  // The numbers used below are places in this list, so adding a step shifts them. TLS is kept out
  // of it because it gets a row only when it is in use or could not be set up.
  const std::vector<std::string> steps = {
      where + " reachable",
      where + " greeting",
      fmt::format("PBX login as {}", user),
      fmt::format("PBX actions {} allowed for {}", Joined(actions), user),
      fmt::format("PBX sends events to {}", user),
  };
  const Budget budget(timing.pbx_total);
  const std::string tls_step = where + " TLS";

  // Success with a null pointer inside means that TLS is off: Dial is then given no context, and
  // the test of *tls below is false.
  auto tls = amisession::TlsContext(config);
  if (!tls) {
    report.Fail(tls_step, tls.error().message(),
                "check asteriskAMITLS and the TLS keys beside it (files readable by the daemon's "
                "user)");
    SkipFrom(report, steps, 0, "TLS is not set up");
    return;
  }
  const auto dialled = Clock::now();
  auto probe = ami::Probe::Dial(host, port, budget.For(timing.connect), tls->get());
  // Dial makes both the connection and the handshake. This start of the message tells that the
  // connection stood and the handshake failed, so the PBX counts as reachable and the fault goes
  // to the TLS row. The match depends on that wording: any other error falls through to the next
  // branch and reads as unreachable.
  if (!probe && *tls && probe.error().message().starts_with("dial tls ")) {
    report.Ok(steps[0]);
    report.Fail(tls_step, TlsProblem(probe.error(), dialled),
                "check asteriskAMICAFile, asteriskAMIServerName or asteriskAMIPinSHA256 against "
                "the PBX's certificate, and that asteriskAMIPort is its TLS port");
    SkipFrom(report, steps, 1, "no TLS session");
    return;
  }
  if (!probe) {
    report.Fail(steps[0], DialProblem(probe.error(), timing.connect),
                "check asteriskAMIHost and asteriskAMIPort, and that the PBX's manager "
                "interface is enabled and listens there (manager.conf: enabled, port, bindaddr)");
    SkipFrom(report, steps, 1, "the PBX is not reachable");
    return;
  }
  report.Ok(steps[0]);
  // A certificate near its end fails its own row but stops nothing, since the session itself
  // works.
  if (probe->peer()) CheckCertificate(report, tls_step, *probe->peer(), timing);
  if (!CheckGreeting(report, *probe, steps[1], timing, budget)) {
    SkipFrom(report, steps, 2, "no AMI greeting");
    return;
  }
  if (!CheckLogin(report, *probe, config, steps[2], timing, budget)) {
    SkipFrom(report, steps, 3, "no login");
    return;
  }
  CheckActions(report, *probe, steps[3], user, actions, timing, budget);
  // The connection may have been lost during the action check. Without this test CheckEvents would
  // report missing events and point at the user's read classes.
  if (!probe->open()) {
    SkipFrom(report, steps, 4, "the connection to the PBX has ended");
    return;
  }
  // Comes before Logoff, which ends the session. That last answer is dropped, so a PBX that does
  // not reply to it changes no row.
  CheckEvents(report, *probe, steps[4], user, timing, budget);
  (void)probe->Send(ami::Message{{"Action", "Logoff"}}, budget.For(kLogoffWait));
}

}  // namespace check
