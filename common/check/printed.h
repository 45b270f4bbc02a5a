// For tests: what a report prints, as a string.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "common/check/report.h"

namespace check {

// Runs `body` with a report writing into a string; `status`, when given,
// gets the report's exit status.
inline std::string Printed(const std::function<void(Report&)>& body, int* status = nullptr) {
  std::FILE* out = std::tmpfile();
  Report report(out);
  body(report);
  if (status != nullptr) *status = report.ExitStatus();
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  return text;
}

}  // namespace check
