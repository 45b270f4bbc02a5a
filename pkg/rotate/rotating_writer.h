// A log file that is rotated by size: when a line would take the file to
// its maximum, the file moves aside to a time-stamped copy and a fresh one
// takes its place. Old copies beyond a count or an age are removed by a
// background task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rotate/cleaner.h"
#include "pkg/threads/annotations.h"

namespace rotate {

struct Settings {
  std::string filename;                                       // empty: DefaultFilename()
  int64_t max_size = 10 * 1024 * 1024;                        // bytes
  int max_backups = 5;                                        // copies kept; 0 keeps all
  std::chrono::seconds max_age = std::chrono::hours(24 * 7);  // 0 keeps all
  // The time in copy names (written in UTC) and the age reference.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::shared_ptr<Cleaner> cleaner;  // default: Cleaner::Shared()
};

class RotatingWriter {
 public:
  explicit RotatingWriter(Settings settings);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes line whole, opening (and, when it would not fit, rotating) the
  // file first. A line longer than the maximum size is refused.
  errors::Result<size_t> Write(std::string_view line);
  // Closes the file; the next Write opens it again.
  errors::Status Close();

  const std::string& filename() const { return filename_; }

 private:
  errors::Status OpenExistingOrNew(size_t line_size) REQUIRES(mu_);
  errors::Status OpenNew() REQUIRES(mu_);
  errors::Status Rotate() REQUIRES(mu_);
  void RequestCleanup();
  void CloseFile() REQUIRES(mu_);

  const Settings settings_;
  const std::string filename_;
  threads::Mutex mu_;  // one line at a time, never interleaved
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace rotate
