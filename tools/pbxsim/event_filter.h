// A manager user's eventfilter lines, as the PBX applies them: each is a
// POSIX extended regular expression run on the whole event text; one that
// starts with "!" excludes what it matches. No filters: every event. Only
// including ones: what one of them matches. Only excluding ones: what none
// of them matches. Both: what an including one matches and no excluding one.
// Before the filters, the user's read classes: an event whose Privilege
// header names none of them is not sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace pbxsim {

class EventFilter {
 public:
  EventFilter() = default;  // lets every event through
  // Fails on a regular expression that does not compile. No read classes,
  // or "all" among them: every class.
  static errors::Result<EventFilter> Make(const std::vector<std::string>& filters,
                                          const std::vector<std::string>& read_classes = {});

  bool empty() const { return include_.empty() && exclude_.empty() && read_classes_.empty(); }
  // One event's wire text.
  bool Passes(std::string_view event) const;
  // The events of `bytes` (blocks ended by an empty line) that pass, in
  // order; `bytes` whole when there are no filters.
  std::string Filtered(std::string_view bytes) const;

 private:
  class Regex;
  std::vector<std::shared_ptr<const Regex>> include_;
  std::vector<std::shared_ptr<const Regex>> exclude_;
  std::vector<std::string> read_classes_;  // empty: every class
};

}  // namespace pbxsim
