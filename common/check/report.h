// The preflight check's report: one line per check, printed as it is made.
//
//   ok   <what>
//   FAIL <what>: <cause> — <what to do, the keys to look at>
//   skip <what>: <why it could not be checked>
//
// <what> names the dependency and the setting checked (never a secret);
// the verdict is padded to four characters so the lines align. A check left
// out because one before it failed says so: nothing is passed over in
// silence.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace check {

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}

  void Ok(std::string_view what);
  void Fail(std::string_view what, std::string_view cause, std::string_view todo);
  // Not a failure of its own: the one that made it is on a line before.
  void Skip(std::string_view what, std::string_view why);

  size_t failures() const { return failures_; }
  // 0 when every check passed, 1 otherwise.
  int ExitStatus() const { return failures_ == 0 ? 0 : 1; }

 private:
  std::FILE* out_;
  size_t failures_ = 0;
};

}  // namespace check
