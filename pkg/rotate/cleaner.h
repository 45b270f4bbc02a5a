// Removal of old rotated files, off the writing thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/threads/annotations.h"

namespace rotate {

// What to keep of the rotated copies of one log file.
struct CleanupJob {
  std::string filename;                       // the live file; its copies sit beside it
  int max_backups = 0;                        // keep at most this many of the newest; 0 keeps all
  std::chrono::seconds max_age{0};            // drop copies older than this; 0 keeps all
  std::chrono::system_clock::time_point now;  // the age reference
};

// Deletes the copies of job.filename beyond the max_backups newest and those
// whose time stamp lies more than max_age before job.now. Files that do not
// carry a well-formed time stamp are never touched. Errors are ignored:
// cleanup is best effort.
void CleanOldFiles(const CleanupJob& job);

// One worker thread that runs cleanup jobs in order. A job for a file that
// already waits replaces the waiting one, so bursts of writes cost one scan.
class Cleaner {
 public:
  Cleaner();
  ~Cleaner();  // finishes the queued jobs, then joins
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  void Request(CleanupJob job);
  // Blocks until no job waits or runs.
  void WaitIdle();

  // The process-wide cleaner; never destroyed, so writers may request
  // cleanups while the process ends.
  static std::shared_ptr<Cleaner> Shared();

 private:
  void Run();

  threads::Mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<CleanupJob> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_;  // last: starts once the members above exist
};

}  // namespace rotate
