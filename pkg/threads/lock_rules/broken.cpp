// Breaks the rule twice: a guarded member written without its lock, and a
// function that requires the lock called without it.
#include "pkg/threads/lock_rules/counter.h"

void Counter::Bump() {
  ++count_;
}

int ReadUnlocked(Counter& counter) {
  return counter.Read();
}
