// Manager users read from a manager.conf, and the shipped example's users
// held against what each daemon sends and handles, with the events of a
// captured call.
#include "tools/pbxsim/manager_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/pbxsim/event_filter.h"

namespace pbxsim {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Gives an empty string when the file can't be opened, which is why callers check for content
// before they rely on it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Falls back to the working directory when the variable is unset.
std::string SourceDir() {
  const char* dir = std::getenv("SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

TEST(ManagerConfTest, ReadsOneUsersSection) {
  // The text mixes the forms the parser must cope with: a secret outside the wanted section,
  // spaces around "=" or none, a trailing comment, an empty "write=", a repeated eventfilter, and
  // CRLF line ends in the last section.
  const char kConf[] =
      "[general]\nenabled = yes\nsecret = not-a-user\n"
      "[first]\nsecret=one ; a comment\nread = call , agent\nwrite=\n"
      "eventfilter = Event: DialBegin\neventfilter=!Channel: DAHDI/\n"
      "[second]\r\nsecret = two\r\nwrite = originate,call\r\n";
  auto first = FindManagerUser(kConf, "first");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "first");
  EXPECT_EQ(first->secret, "one");
  EXPECT_THAT(first->read, ElementsAre("call", "agent"));
  EXPECT_TRUE(first->write.empty());
  EXPECT_THAT(first->event_filters, ElementsAre("Event: DialBegin", "!Channel: DAHDI/"));
  auto second = FindManagerUser(kConf, "second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->secret, "two");
  EXPECT_THAT(second->write, ElementsAre("originate", "call"));
  EXPECT_FALSE(FindManagerUser(kConf, "third").has_value());
}

TEST(ManagerConfTest, MayWriteWithOneOfTheClasses) {
  const std::vector<std::string> call{"call"};
  EXPECT_TRUE(MayWrite(call, "system,call,all"));
  EXPECT_TRUE(MayWrite(call, "<none>"));
  EXPECT_FALSE(MayWrite(call, "originate,all"));
  // The privilege's own "all" grants nothing to a user without classes; it takes "all" among the
  // user's classes, as in the next check.
  EXPECT_FALSE(MayWrite({}, "system,reporting,all"));
  EXPECT_TRUE(MayWrite({"all"}, "command,all"));
}

// What each daemon sends and which events it handles (FullyBooted: what
// --check waits for after its login).
struct Daemon {
  const char* user;
  std::vector<std::string> sends;
  // Spelled exactly as KeyOf builds its keys, since the two are compared as strings.
  std::set<std::string> handles;  // events, or "UserEvent:<name>"
};

const Daemon kDaemons[] = {
    {"stcpbx-gateway",
     {"Originate", "Redirect", "Hangup", "CoreShowChannels", "Ping"},
     {"DialBegin", "DialEnd", "QueueCallerJoin", "ExtensionStatus", "BridgeEnter", "FullyBooted"}},
    {"stcpbx-bridgewatch",
     {"Ping"},
     {"BridgeCreate", "BridgeEnter", "BridgeLeave", "BridgeDestroy", "QueueCallerJoin",
      "MessageWaiting", "UserEvent:SetDND", "UserEvent:WakeUpStatus", "FullyBooted"}},
};

// `more` must bring its own line ends: the last CRLF added here is the blank line that closes the
// block.
std::string EventBlock(const std::string& name, const std::string& privilege,
                       const std::string& more = "") {
  return "Event: " + name + "\r\nPrivilege: " + privilege + "\r\n" + more + "\r\n";
}

// The key a handled-events set uses for one event block.
std::string KeyOf(const std::string& block) {
  // Accepts the header only at the start of the block or right after a line break, so "Event: " is
  // not found inside "UserEvent: ". A header that is absent gives an empty string.
  auto header = [&](std::string_view name) {
    const std::string prefix = std::string(name) + ": ";
    size_t at = block.rfind(prefix, 0) == 0 ? 0 : block.find("\r\n" + prefix);
    if (at == std::string::npos) return std::string();
    // Moves from the match to the value: for "Event: " at position 0 that is 7, and further down
    // it is 2 more, because the match there begins at the CRLF.
    at += at == 0 ? prefix.size() : prefix.size() + 2;
    return block.substr(at, block.find('\r', at) - at);
  };
  const std::string name = header("Event");
  // User events share one event name, so the name from their UserEvent header has to tell them
  // apart.
  return name == "UserEvent" ? "UserEvent:" + header("UserEvent") : name;
}

TEST(ManagerConfExampleTest, EachUserMaySendWhatItsDaemonSendsAndNothingElse) {
  const std::string conf = Slurp(SourceDir() + "/configs/manager.conf.example");
  // Stops here if the example is missing, rather than reporting each user as absent.
  ASSERT_FALSE(conf.empty()) << "configs/manager.conf.example not found";
  for (const Daemon& daemon : kDaemons) {
    auto user = FindManagerUser(conf, daemon.user);
    ASSERT_TRUE(user.has_value()) << daemon.user;
    const Options options = OptionsFor(*user, {});
    std::vector<std::string> allowed;
    for (const KnownAction& action : KnownActions()) {
      const bool denied = std::find(options.denied_actions.begin(), options.denied_actions.end(),
                                    action.name) != options.denied_actions.end();
      if (!denied && std::string_view(action.privilege) != "<none>") {
        allowed.emplace_back(action.name);
      }
    }
    // The daemon's actions that need a class. One that KnownActions() doesn't list is left out
    // too, so it is not checked here.
    std::vector<std::string> needed;
    for (const std::string& action : daemon.sends) {
      for (const KnownAction& known : KnownActions()) {
        if (action == known.name && std::string_view(known.privilege) != "<none>") {
          needed.push_back(action);
        }
      }
    }
    // Its write classes allow the daemon's actions; what else they allow
    // comes with those classes (Hangup's call also allows Setvar, say).
    for (const std::string& action : needed) {
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), action) != allowed.end())
          << daemon.user << " may not send " << action;
    }
    // The reverse check: each class is tried alone, as if it were the user's only one, and must
    // permit at least one needed action. A class granted without need therefore fails the test.
    for (const std::string& cls : user->write) {
      bool used = false;
      for (const std::string& action : needed) {
        for (const KnownAction& known : KnownActions()) {
          if (action == known.name && MayWrite({cls}, known.privilege)) used = true;
        }
      }
      EXPECT_TRUE(used) << daemon.user << ": write class " << cls << " serves no action it sends";
    }
    // These two must stay denied even if a class that the daemon needs would bring them along.
    for (const char* never : {"Command", "UserEvent"}) {
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), never) == allowed.end())
          << daemon.user << " may send " << never;
    }
  }
}

TEST(ManagerConfExampleTest, EachUserGetsTheEventsItsDaemonHandlesAndNoOthers) {
  const std::string conf = Slurp(SourceDir() + "/configs/manager.conf.example");
  // Every captured call, queue call, extension state and user event, and
  // the handled events the captures do not hold.
  std::vector<std::string> events;
  const std::string fixtures = SourceDir() + "/tests/fixtures/ami";
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".events") && !path.ends_with("08-userevent-mwi.rx")) continue;
    const std::string text = Slurp(path);
    // Cuts the text after each blank line and keeps the four closing bytes with the block. Text
    // after the last blank line is an incomplete event and is dropped.
    for (size_t start = 0, end; (end = text.find("\r\n\r\n", start)) != text.npos;
         start = end + 4) {
      events.push_back(text.substr(start, end + 4 - start));
    }
  }
  // Guards against a run with few or no captured events, where the comparisons below would prove
  // little.
  ASSERT_GT(events.size(), 100u) << "fixtures not found in " << fixtures;
  events.push_back(EventBlock("UserEvent", "user,all", "UserEvent: WakeUpStatus\r\n"));
  // A user event that neither daemon handles, so a filter that lets all user events through is
  // caught.
  events.push_back(EventBlock("UserEvent", "user,all", "UserEvent: Other\r\n"));
  events.push_back(EventBlock("FullyBooted", "system,all"));

  for (const Daemon& daemon : kDaemons) {
    auto user = FindManagerUser(conf, daemon.user);
    ASSERT_TRUE(user.has_value()) << daemon.user;
    // Takes the read classes as well as the filter lines, so the result reflects both settings of
    // the user.
    auto filter = EventFilter::Make(user->event_filters, user->read);
    ASSERT_TRUE(filter.has_value()) << daemon.user;
    // Both sets hold keys, not events: a hundred events of one kind count once, and a single one
    // that passes is enough to put its key in `passed`.
    std::set<std::string> passed, handled_in_input;
    for (const std::string& event : events) {
      const std::string key = KeyOf(event);
      if (daemon.handles.count(key) != 0) handled_in_input.insert(key);
      if (filter->Passes(event)) passed.insert(key);
    }
    EXPECT_THAT(passed, UnorderedElementsAreArray(handled_in_input)) << daemon.user;
    // Without this, a handled event absent from the input would be absent from both sets, and the
    // comparison above would succeed without having tested it.
    EXPECT_EQ(handled_in_input, daemon.handles)
        << daemon.user << ": the input lacks handled events";
  }
}

}  // namespace
}  // namespace pbxsim
