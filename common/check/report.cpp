/*
 * Writes each verdict to the stream the caller supplied and flushes it at once, so a finished
 * check shows while the next one runs; only Fail changes the exit status.
 */
#include "common/check/report.h"

#include <fmt/format.h>

namespace check {

void Report::Ok(std::string_view what) {
  fmt::print(out_, "ok   {}\n", what);
  std::fflush(out_);
}

void Report::Fail(std::string_view what, std::string_view cause, std::string_view todo) {
  ++failures_;
  fmt::print(out_, "FAIL {}: {} — {}\n", what, cause, todo);
  std::fflush(out_);
}

void Report::Skip(std::string_view what, std::string_view why) {
  fmt::print(out_, "skip {}: {}\n", what, why);
  std::fflush(out_);
}

}  // namespace check
