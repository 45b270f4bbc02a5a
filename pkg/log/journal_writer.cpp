/*
 * Sends log lines to journald as native entries built from NAME=value fields. IsJournalStream
 * decides whether a descriptor is the journal, and Send builds and submits the fields for both
 * JournalErrorLine and JournalWriter::WriteEntry. When Send fails, the first reports false to its
 * caller and the second writes the line on fallback_.
 */
#include "pkg/log/journal_writer.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The caller fields are the logging call's, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace logging {

int JournalPriority(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return LOG_CRIT;
    case Level::Error:
      return LOG_ERR;
    case Level::Warn:
      return LOG_WARNING;
    case Level::Info:
      return LOG_INFO;
    case Level::Debug:
    case Level::Trace:
      return LOG_DEBUG;
  }
  // Reached only by a value outside the enumerators, which the switch lets through.
  return LOG_INFO;
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view text(journal_stream);
  size_t colon = text.find(':');
  if (colon == text.npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto parse = [](std::string_view part, unsigned long long& out) {
    // The whole part must be a decimal number that fits: "12x" stops at the x and is refused, as
    // are an empty part and an overflow. A second colon fails likewise, since "1:2:3" leaves "2:3"
    // as the inode.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size();
  };
  if (!parse(text.substr(0, colon), dev) || !parse(text.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return st.st_dev == dev && st.st_ino == ino;
}

namespace {

// One native entry; false when the journal did not take it. Every field is
// one "NAME=value" item; a value may hold newlines, which the native
// protocol carries as they are.
bool Send(std::string_view line, int priority, std::string_view identifier,
          const std::optional<Caller>& caller) {
  // The line's final newline belongs to text output; just one is dropped, and newlines inside the
  // message stay.
  std::string_view text = line;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> fields;
  fields.reserve(6);
  fields.push_back("MESSAGE=" + std::string(text));
  fields.push_back("PRIORITY=" + std::to_string(priority));
  fields.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
  if (caller) {
    fields.push_back("CODE_FILE=" + caller->file);
    fields.push_back("CODE_LINE=" + std::to_string(caller->line));
    fields.push_back("CODE_FUNC=" + caller->function);
  }
  // Filled only once `fields` is complete: the iovecs point into its strings, and a later
  // push_back or edit could leave them dangling. `fields` must also outlive the send.
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (auto& f : fields) iov.push_back({f.data(), f.size()});
  return ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

}  // namespace

bool JournalErrorLine(int fd, std::string_view line, std::source_location where) {
  if (!IsJournalStream(fd, std::getenv("JOURNAL_STREAM"))) return false;
  Caller caller{QualifiedFunctionName(where.function_name()), where.file_name(),
                static_cast<int>(where.line())};
  return Send(line, LOG_ERR, program_invocation_short_name, caller);
}

errors::Status JournalWriter::WriteEntry(const Entry& entry, std::string_view line) {
  // MakeEntry sets at most one of the two callers. An Info entry without caller reporting has
  // neither, and goes out with no CODE_ fields.
  if (!Send(line, JournalPriority(entry.level), identifier_,
            entry.caller ? entry.caller : entry.error_site)) {
    return fallback_->Write(line);
  }
  return {};
}

}  // namespace logging
