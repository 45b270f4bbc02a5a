// Cuts a TCP byte stream into STC frames, which may arrive merged or split,
// and, on the console link, the text lines between them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/stc/frame.h"

namespace stcsim {

struct Piece {
  enum Kind {
    kFrame,       // a frame that decodes and ends with FE
    kBadFrame,    // a frame whose check byte or end marker is wrong
    kGarbage,     // bytes outside any frame (STC link)
    kText,        // one console line, without its line feed (console link)
    kIncomplete,  // bytes still waiting for the rest when the peer went quiet
  };
  Kind kind;
  std::vector<uint8_t> bytes;  // as received
  stc::Protocol frame;         // kFrame only
  std::string error;           // kBadFrame only
};

class Splitter {
 public:
  // With text, bytes outside frames are console lines, not garbage.
  explicit Splitter(bool text) : text_(text) {}

  // Adds received bytes; returns every piece that is complete now.
  std::vector<Piece> Feed(std::span<const uint8_t> bytes);
  // The peer went quiet or away: whatever is held back comes out.
  std::vector<Piece> Flush();
  bool holding() const { return !held_.empty(); }

 private:
  // One piece from the front of held_, or false to wait for more bytes.
  bool Next(std::vector<Piece>& out);
  void Emit(std::vector<Piece>& out, Piece::Kind kind, size_t n);

  bool text_;
  std::vector<uint8_t> held_;
};

}  // namespace stcsim
