// Keeps the rule: the count is touched only with its lock held.
#include "pkg/threads/lock_rules/counter.h"

void Counter::Bump() {
  threads::MutexLock lock(mu_);
  ++count_;
}

int ReadLocked(Counter& counter) {
  threads::MutexLock lock(counter.mu_);
  return counter.Read();
}
