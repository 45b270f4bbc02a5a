/*
 * Deletes surplus and outdated rotated copies of a log file on a background thread. Request queues
 * a job under mu_ and wakes Run, which takes jobs from the front and scans the directory with the
 * lock released. WaitIdle and the destructor rely on queue_ and busy_ together describing the
 * outstanding work.
 */
#include "pkg/rotate/cleaner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "pkg/rotate/names.h"
#include "pkg/threads/name.h"

namespace rotate {
namespace {

struct OldFile {
  std::string name;
  std::chrono::system_clock::time_point stamp;
};

// The copies of the file, newest first.
std::vector<OldFile> ListCopies(const std::string& filename) {
  const FileParts parts = SplitName(filename);
  std::vector<OldFile> copies;
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) return copies;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    auto stamp = StampFromBackupName(name, parts);
    if (!stamp) continue;
    struct stat st {};
    if (::stat(JoinPath(parts.dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    copies.push_back({name, *stamp});
  }
  ::closedir(dir);
  // readdir gives no useful order, so equal stamps are ordered by name to keep the choice of
  // survivors repeatable.
  std::sort(copies.begin(), copies.end(), [](const OldFile& a, const OldFile& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
  });
  return copies;
}

}  // namespace

void CleanOldFiles(const CleanupJob& job) {
  if (job.max_backups <= 0 && job.max_age.count() <= 0) return;
  std::vector<OldFile> copies = ListCopies(job.filename);
  std::vector<OldFile> doomed;
  // With max_backups 2 and five copies, the last three are doomed and copies shrinks to two, so
  // the age pass below cannot list a file twice.
  if (job.max_backups > 0 && static_cast<size_t>(job.max_backups) < copies.size()) {
    doomed.assign(copies.begin() + job.max_backups, copies.end());
    copies.resize(static_cast<size_t>(job.max_backups));
  }
  if (job.max_age.count() > 0) {
    const auto cutoff = job.now - job.max_age;
    for (const OldFile& f : copies) {
      // A copy exactly max_age old stays.
      if (f.stamp < cutoff) doomed.push_back(f);
    }
  }
  const std::string dir = SplitName(job.filename).dir;
  for (const OldFile& f : doomed) ::unlink(JoinPath(dir, f.name).c_str());
}

Cleaner::Cleaner()
    : worker_([this] {
        threads::NameThisThread("log-cleanup");
        Run();
      }) {}

Cleaner::~Cleaner() {
  {
    threads::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void Cleaner::Request(CleanupJob job) {
  {
    threads::MutexLock lock(mu_);
    // A running job has already left queue_, so a request for its file during the scan queues a
    // fresh one.
    auto same = std::find_if(queue_.begin(), queue_.end(),
                             [&](const CleanupJob& q) { return q.filename == job.filename; });
    if (same != queue_.end()) {
      *same = std::move(job);
    } else {
      queue_.push_back(std::move(job));
    }
  }
  wake_.notify_one();
}

void Cleaner::WaitIdle() {
  threads::MutexLock lock(mu_);
  while (!queue_.empty() || busy_) idle_.wait(lock.native());
}

void Cleaner::Run() {
  threads::MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.wait(lock.native());
    if (queue_.empty()) return;  // stopping, nothing left
    CleanupJob job = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released; otherwise WaitIdle could see an empty queue and return in
    // mid-scan.
    busy_ = true;
    lock.Unlock();
    CleanOldFiles(job);
    lock.Lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

std::shared_ptr<Cleaner> Cleaner::Shared() {
  // The heap-held pointer is never deleted, so its reference keeps the destructor from running at
  // exit.
  static const auto* shared = new std::shared_ptr<Cleaner>(std::make_shared<Cleaner>());
  return *shared;
}

}  // namespace rotate
