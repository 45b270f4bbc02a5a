// The writer for standard error: one write call per line, no buffering.
#pragma once

#include <memory>
#include <string>

#include "pkg/log/logger.h"

namespace lfshook {

class FdWriter : public Writer {
 public:
  // name appears in write errors, e.g. "/dev/stderr".
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Writes all of line, going on after short writes and interruptions.
  errors::Status Write(std::string_view line) override;

 private:
  int fd_;  // not owned
  std::string name_;
};

// The one writer for file descriptor 2.
std::shared_ptr<Writer> StderrWriter();

}  // namespace lfshook
