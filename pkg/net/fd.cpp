#include "pkg/net/fd.h"

#include <unistd.h>

namespace netx {

void Fd::Reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace netx
