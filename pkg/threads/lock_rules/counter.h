// A counter whose lock rule the analysis checks: the same class serves the
// file that keeps the rule and the one that breaks it.
#pragma once

#include "pkg/threads/annotations.h"

class Counter {
 public:
  void Bump() EXCLUDES(mu_);
  int Read() REQUIRES(mu_) { return count_; }

  threads::Mutex mu_;

 private:
  int count_ GUARDED_BY(mu_) = 0;
};
