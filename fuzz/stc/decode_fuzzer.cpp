// Decode must accept exactly the inputs that hold a whole frame with a
// matching check byte, name the right one of its three errors otherwise,
// never read past the input (the address sanitizer watches), and give a
// record that encodes back to the frame's own bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/stc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::span(data, size);
  auto got = stc::Decode(input);

  const char* want_error = nullptr;
  size_t frame_size = 0;
  if (size < 10) {
    want_error = "data too short";
  } else {
    frame_size = 10 + (size_t{data[6]} << 8 | data[7]);
    if (size < frame_size) {
      want_error = "data length mismatch";
    } else {
      uint8_t sum = 0;
      for (size_t i = 3; i < frame_size - 2; ++i) sum ^= data[i];
      if (sum != data[frame_size - 2]) want_error = "checksum mismatch";
    }
  }

  if (want_error) {
    if (got || got.error().message() != want_error) __builtin_trap();
    return 0;
  }
  if (!got || got->Data.size() != frame_size - 10) __builtin_trap();
  auto again = got->Encode();
  if (again.size() != frame_size || !std::equal(again.begin(), again.end(), data)) {
    __builtin_trap();
  }
  return 0;
}
