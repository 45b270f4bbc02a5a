#include "pkg/threads/name.h"

#include <pthread.h>

#include <string>

namespace threads {

void NameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxNameLength));
  // Fails only for a name over the limit, which the cut rules out.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace threads
