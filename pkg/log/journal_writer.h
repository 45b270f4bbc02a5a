// Standard error as the journal: when a service manager connected standard
// error to journald (JOURNAL_STREAM names that stream), each entry goes to
// the journal as a native entry instead, with its priority and caller:
//
//   MESSAGE            the line standard error would have shown
//   PRIORITY           from the level (Error 3, Warn 4, Info 6, ...)
//   CODE_FILE, CODE_LINE, CODE_FUNC   the caller, when reported, and
//                                     always for Error and worse
//   SYSLOG_IDENTIFIER  the program's name
//
// Without JOURNAL_STREAM, or when it names another stream, standard error
// is written as always.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/log/logger.h"

namespace logging {

// syslog's priority for a level.
int JournalPriority(Level level);

// True when descriptor `fd` is the stream that `journal_stream` (the value
// of JOURNAL_STREAM, "device:inode") names.
bool IsJournalStream(int fd, const char* journal_stream);

// A line that ends the process or refuses its start, meant for descriptor
// `fd` (standard output or error). When that descriptor is the journal
// stream JOURNAL_STREAM names, the line goes to the journal as one native
// entry at priority 3 (err) with the caller's CODE_* fields, and the result
// is true; otherwise nothing is sent, and the caller writes the line on
// `fd` as always.
bool JournalErrorLine(int fd, std::string_view line,
                      std::source_location where = std::source_location::current());

// Sends entries to the journal as `identifier`; lines that come without an
// entry, and entries the journal does not take, are written on `fallback`.
class JournalWriter final : public Writer {
 public:
  JournalWriter(std::string identifier, std::shared_ptr<Writer> fallback)
      : identifier_(std::move(identifier)), fallback_(std::move(fallback)) {}

  errors::Status Write(std::string_view line) override { return fallback_->Write(line); }
  errors::Status WriteEntry(const Entry& entry, std::string_view line) override;

 private:
  const std::string identifier_;
  const std::shared_ptr<Writer> fallback_;
};

}  // namespace logging
