// Writers on descriptors: standard error and files opened for appending
// (one write call per line, no buffering), and standard output through stdio.
#pragma once

#include <memory>
#include <string>

#include "pkg/log/logger.h"

namespace logging {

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

// The one writer for file descriptor 2; the journal when descriptor 2 is
// the journal's stream (journal_writer.h).
std::shared_ptr<Writer> StderrWriter();

// Appends to `path`, created if need be; the file stays open for the
// writer's life, so renaming or removing it does not stop the writes.
// O_APPEND keeps lines of concurrent writers whole.
errors::Result<std::shared_ptr<Writer>> OpenAppendWriter(const std::string& path);

// Standard output is shared with stdio users (link diagnostics): lines go
// through stdio under its lock, so they keep their order and stay whole.
std::shared_ptr<Writer> StdoutWriter();

}  // namespace logging
