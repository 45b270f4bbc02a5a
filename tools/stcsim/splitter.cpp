#include "tools/stcsim/splitter.h"

#include <algorithm>

namespace stcsim {
namespace {

constexpr uint8_t kMarker[] = {0x7F, 0x8E, 0x9D};

// Where a start marker begins, or where one might begin in the last bytes;
// bytes.size() if nowhere.
size_t FindMarker(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    size_t n = std::min(sizeof kMarker, bytes.size() - i);
    if (std::equal(kMarker, kMarker + n, bytes.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  }
  return bytes.size();
}

}  // namespace

void Splitter::Emit(std::vector<Piece>& out, Piece::Kind kind, size_t n) {
  Piece piece{kind, {held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n)}, {}, {}};
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(std::move(piece));
}

bool Splitter::Next(std::vector<Piece>& out) {
  if (held_.empty()) return false;
  const size_t marker = FindMarker(held_);
  if (marker > 0) {
    if (text_) {
      auto lf = std::find(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(marker), '\n');
      if (lf == held_.begin() + static_cast<std::ptrdiff_t>(marker)) {
        // A line without its line feed yet, unless a frame interrupts it.
        if (marker == held_.size()) return false;
        Emit(out, Piece::kText, marker);
        return true;
      }
      size_t n = static_cast<size_t>(lf - held_.begin());
      Emit(out, Piece::kText, n);
      held_.erase(held_.begin());  // the line feed
      return true;
    }
    Emit(out, Piece::kGarbage, marker);
    return true;
  }
  if (held_.size() < stc::kHeaderSize) return false;
  const size_t length = stc::kMinFrameSize + (size_t{held_[6]} << 8 | held_[7]);
  if (held_.size() < length) return false;
  auto decoded = stc::Decode(std::span(held_).first(length));
  if (decoded && decoded->EndByte == 0xFE) {
    Emit(out, Piece::kFrame, length);
    out.back().frame = std::move(*decoded);
    return true;
  }
  if (held_[length - 1] == 0xFE) {  // framing holds, the content is damaged
    Emit(out, Piece::kBadFrame, length);
    out.back().error = decoded ? "end marker is not FE" : decoded.error().message();
    return true;
  }
  // The length field itself is wrong: give up this marker and look further.
  Emit(out, Piece::kBadFrame, sizeof kMarker);
  out.back().error = decoded ? "end marker is not FE" : decoded.error().message();
  return true;
}

std::vector<Piece> Splitter::Feed(std::span<const uint8_t> bytes) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  std::vector<Piece> out;
  while (Next(out)) {
  }
  return out;
}

std::vector<Piece> Splitter::Flush() {
  std::vector<Piece> out;
  while (Next(out)) {
  }
  if (!held_.empty()) {
    Piece::Kind kind = text_ && FindMarker(held_) > 0 ? Piece::kText : Piece::kIncomplete;
    Emit(out, kind, held_.size());
  }
  return out;
}

}  // namespace stcsim
