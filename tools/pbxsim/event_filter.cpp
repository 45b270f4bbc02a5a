/*
 * Decides which events a session is sent: first by the event's Privilege value against the user's
 * read classes, then by the regular expressions that Make compiled. Filtered cuts a run of bytes
 * into event blocks and puts each through Passes. Copies of a filter share the compiled
 * expressions.
 */
#include "tools/pbxsim/event_filter.h"

#include <regex.h>

#include <algorithm>

namespace pbxsim {

// Owns one compiled pattern. It cannot be copied, as two owners would free the same regex_t, and
// it frees only what regcomp compiled successfully.
class EventFilter::Regex {
 public:
  explicit Regex(const std::string& pattern)
      : ok_(::regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  ~Regex() {
    if (ok_) ::regfree(&re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool ok() const { return ok_; }
  bool Matches(const std::string& text) const {
    return ::regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  // Must stay declared before ok_: members are initialized in this order, and ok_'s initializer
  // compiles into re_.
  regex_t re_{};
  bool ok_;
};

namespace {

// The event's Privilege value, "" when it has none.
std::string_view PrivilegeOf(std::string_view event) {
  constexpr std::string_view kName = "\r\nPrivilege: ";
  size_t at = event.find(kName);
  if (at == event.npos) return {};
  std::string_view rest = event.substr(at + kName.size());
  return rest.substr(0, rest.find('\r'));
}

// The user may read an event of these classes ("call,all").
bool Readable(std::string_view privilege, const std::vector<std::string>& read_classes) {
  if (privilege.empty()) return true;
  while (!privilege.empty()) {
    size_t comma = privilege.find(',');
    std::string_view one = privilege.substr(0, comma);
    privilege.remove_prefix(comma == privilege.npos ? privilege.size() : comma + 1);
    // "all" in an event's classes grants nothing by itself: "system,all" is not readable with only
    // "call", but "call,all" is.
    if (one == "all") continue;
    if (std::find(read_classes.begin(), read_classes.end(), one) != read_classes.end()) return true;
  }
  return false;
}

}  // namespace

errors::Result<EventFilter> EventFilter::Make(const std::vector<std::string>& filters,
                                              const std::vector<std::string>& read_classes) {
  EventFilter filter;
  // With "all" the list stays empty, which Passes takes as no class check.
  if (std::find(read_classes.begin(), read_classes.end(), "all") == read_classes.end()) {
    filter.read_classes_ = read_classes;
  }
  for (const std::string& line : filters) {
    const bool excludes = line.starts_with('!');
    auto regex = std::make_shared<const Regex>(excludes ? line.substr(1) : line);
    if (!regex->ok()) return errors::Fail("eventfilter \"" + line + "\": not a regular expression");
    (excludes ? filter.exclude_ : filter.include_).push_back(std::move(regex));
  }
  return filter;
}

bool EventFilter::Passes(std::string_view event) const {
  if (empty()) return true;
  if (!read_classes_.empty() && !Readable(PrivilegeOf(event), read_classes_)) return false;
  const std::string text(event);
  auto matches = [&](const auto& regex) { return regex->Matches(text); };
  if (!include_.empty() && std::none_of(include_.begin(), include_.end(), matches)) return false;
  return std::none_of(exclude_.begin(), exclude_.end(), matches);
}

std::string EventFilter::Filtered(std::string_view bytes) const {
  if (empty()) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    size_t end = bytes.find("\r\n\r\n");
    // The end mark stays with its event. Trailing bytes without one are judged as a last block, so
    // the loop always ends.
    end = end == bytes.npos ? bytes.size() : end + 4;
    std::string_view event = bytes.substr(0, end);
    if (Passes(event)) out += event;
    bytes.remove_prefix(end);
  }
  return out;
}

}  // namespace pbxsim
