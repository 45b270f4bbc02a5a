// The one object that holds what a daemon makes: its parts, in the order
// made, from start-up to the end of the process. The daemon's tasks hold
// references to them and end with the process (std::_Exit), so the owner
// lives as long as the process: Main makes it and never destroys it.
#pragma once

#include <memory>
#include <vector>

#include "pkg/threads/annotations.h"

namespace startup {

class Owner {
 public:
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Takes the part and returns it. Safe from any thread.
  template <typename T>
  T& Keep(std::unique_ptr<T> part) EXCLUDES(mu_) {
    T& kept = *part;
    threads::MutexLock lock(mu_);
    parts_.push_back(std::shared_ptr<void>(std::move(part)));
    return kept;
  }

 private:
  threads::Mutex mu_;
  std::vector<std::shared_ptr<void>> parts_ GUARDED_BY(mu_);
};

}  // namespace startup
