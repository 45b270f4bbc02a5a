// SubstrByRune against an independent reading of UTF-8: the whole
// conversion is valid UTF-8, leaves valid input unchanged, and cutting to n
// characters gives its first n code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/stc/frame.h"

namespace {

// Byte offsets where the code points of s begin (plus s.size()), or nothing
// if s is not well-formed UTF-8 (Unicode's own table of well-formed
// sequences, checked by value).
bool CodePointStarts(const std::string& s, std::vector<size_t>& starts) {
  size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint32_t cp;
    size_t len;
    if (b(i) < 0x80) {
      cp = b(i), len = 1;
    } else if ((b(i) & 0xE0) == 0xC0) {
      cp = b(i) & 0x1F, len = 2;
    } else if ((b(i) & 0xF0) == 0xE0) {
      cp = b(i) & 0x0F, len = 3;
    } else if ((b(i) & 0xF8) == 0xF0) {
      cp = b(i) & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b(i + k) & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  starts.push_back(s.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int n = static_cast<int>(data[0]) - 2;  // a few negative counts too
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string whole = stc::SubstrByRune(text, 1 << 30);
  std::vector<size_t> starts;
  if (!CodePointStarts(whole, starts)) __builtin_trap();
  std::vector<size_t> unused;
  if (CodePointStarts(text, unused) && whole != text) __builtin_trap();
  const size_t characters = starts.size() - 1;
  if (characters > text.size()) __builtin_trap();  // at most one per byte

  const std::string cut = stc::SubstrByRune(text, n);
  const size_t want = n <= 0 ? 0 : std::min(characters, static_cast<size_t>(n));
  if (cut != whole.substr(0, starts[want])) __builtin_trap();
  return 0;
}
