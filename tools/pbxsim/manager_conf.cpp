/*
 * Turns one section of a manager.conf into server options. FindManagerUser walks the text once,
 * line by line, and gathers the section's values in a ManagerUser. OptionsFor then lays these over
 * a base and asks MayWrite about each entry of KnownActions() to build the list of denied actions.
 * The views cut from the text are copied into strings before they are returned, so the result
 * outlives the caller's buffer.
 */
#include "tools/pbxsim/manager_conf.h"

#include <algorithm>

#include "tools/pbxsim/replies.h"

namespace pbxsim {
namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == text.npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> Classes(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Empty pieces are dropped, so "call , agent" gives two classes and an empty value gives none.
    std::string_view one = Trimmed(list.substr(0, comma));
    if (!one.empty()) out.emplace_back(one);
    list.remove_prefix(comma == list.npos ? list.size() : comma + 1);
  }
  return out;
}

}  // namespace

errors::Result<ManagerUser> FindManagerUser(std::string_view conf, std::string_view name) {
  ManagerUser user;
  bool in_section = false;
  bool found = false;
  while (!conf.empty()) {
    const size_t nl = conf.find('\n');
    std::string_view line = conf.substr(0, nl);
    conf.remove_prefix(nl == conf.npos ? conf.size() : nl + 1);
    // The comment goes before the trim, so "secret=one ; a comment" leaves "secret=one" with no
    // trailing space.
    line = Trimmed(line.substr(0, line.find(';')));
    if (line.starts_with('[') && line.ends_with(']')) {
      in_section = line.substr(1, line.size() - 2) == name;
      // Stays true once the section was seen, whatever sections follow it.
      found = found || in_section;
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_section || eq == line.npos) continue;
    const std::string_view key = Trimmed(line.substr(0, eq));
    const std::string_view value = Trimmed(line.substr(eq + 1));
    if (key == "secret") {
      user.secret = value;
    } else if (key == "read") {
      user.read = Classes(value);
    } else if (key == "write") {
      user.write = Classes(value);
    } else if (key == "eventfilter") {
      // Filters add up over repeated lines, while a repeated secret, read or write replaces the
      // earlier one.
      user.event_filters.emplace_back(value);
    }
  }
  if (!found) return errors::Fail("no manager user [" + std::string(name) + "]");
  user.name = name;
  return user;
}

bool MayWrite(const std::vector<std::string>& write, std::string_view privilege) {
  // Comes first so that a user without write classes can still send these actions.
  if (privilege == "<none>") return true;
  if (std::find(write.begin(), write.end(), "all") != write.end()) return true;
  for (const std::string& needed : Classes(privilege)) {
    if (needed != "all" && std::find(write.begin(), write.end(), needed) != write.end()) {
      return true;
    }
  }
  return false;
}

Options OptionsFor(const ManagerUser& user, Options base) {
  base.username = user.name;
  base.secret = user.secret;
  base.event_filters = user.event_filters;
  base.read_classes = user.read;
  base.reads_events = !user.read.empty();
  // Denials already in the base are discarded; the user's write classes alone decide.
  base.denied_actions.clear();
  for (const KnownAction& action : KnownActions()) {
    if (!MayWrite(user.write, action.privilege)) base.denied_actions.emplace_back(action.name);
  }
  return base;
}

}  // namespace pbxsim
