// The console's line reader on any input: the lines it gives, each with
// the line end it took away ("\n", or "\r\n"; none for the last), are the
// input again, byte for byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridgewatch/console/console_lines.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const int fd = ::memfd_create("console", MFD_CLOEXEC);
  Check(fd >= 0);
  Check(::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  Check(::lseek(fd, 0, SEEK_SET) == 0);

  bridgewatch::console::ConsoleLines lines(fd);
  size_t at = 0;
  bool last = false;
  while (auto line = lines.Next()) {
    Check(!last);  // nothing after a line without a line feed
    Check(input.substr(at, line->size()) == *line);
    at += line->size();
    if (input.substr(at, 2) == "\r\n") {
      at += 2;
    } else if (input.substr(at, 1) == "\n") {
      Check(line->empty() || line->back() != '\r');  // the CR went with the LF
      at += 1;
    } else {
      Check(at == input.size());
      last = true;
    }
    Check(line->size() < bridgewatch::console::ConsoleLines::kMaxLine);
  }
  // All of it was read, unless a line was too long.
  if (input.size() < bridgewatch::console::ConsoleLines::kMaxLine - 1) Check(at == input.size());
  ::close(fd);
  return 0;
}
