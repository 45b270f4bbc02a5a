// The capture reader (tools/stcreplay) on any file: it never crashes;
// a file it cannot read gets one line saying why; a file it reads gives
// streams, and records in time order, each of a stream it found.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/stcreplay/capture.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const int fd = ::memfd_create("capture", MFD_CLOEXEC);
  Check(fd >= 0);
  Check(::write(fd, bytes, size) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  stcreplay::Capture capture;
  stcreplay::ReadError error;
  if (!stcreplay::LoadCapture(path, stcreplay::Ports{}, capture, error)) {
    Check(!error.message.empty() && error.message.find('\n') == std::string::npos);
  } else {
    Check(!capture.summary.streams.empty() && capture.summary.packets > 0);
    Check(std::is_sorted(capture.records.begin(), capture.records.end(),
                         [](const auto& a, const auto& b) { return a.time < b.time; }));
    for (const auto& record : capture.records) {
      Check(std::any_of(capture.summary.streams.begin(), capture.summary.streams.end(),
                        [&](const auto& stream) { return stream.id == record.stream; }));
    }
  }
  ::close(fd);
  return 0;
}
