// Clang's thread-safety annotations, and a mutex and lock that carry them,
// so that -Wthread-safety checks which lock guards which member. Other
// compilers see a plain std::mutex and no attributes.
//
//   threads::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Bump() EXCLUDES(mu_) { threads::MutexLock lock(mu_); ++count_; }
//
// Condition variables wait on lock.native(); write the wait as a loop over
// the guarded state (while (!ready_) cv_.wait(lock.native());) rather than
// a predicate lambda, which the analysis cannot see into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace threads {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A mutex taken with a deadline, that the analysis knows as a capability.
// Built on a mutex and a condition variable rather than std::timed_mutex,
// whose timed lock (pthread_mutex_clocklock) GCC 12's ThreadSanitizer does
// not see: it would report every unlock as one of an unlocked mutex.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() {
    std::unique_lock lock(mu_);
    while (held_) freed_.wait(lock);
    held_ = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    std::unique_lock lock(mu_);
    while (held_) {
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && held_) return false;
    }
    held_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Holds a Mutex for its scope; native() is the std::unique_lock that
// std::condition_variable waits on.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}

  // For a scope that lets go of the mutex for a while (a blocking call).
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace threads
