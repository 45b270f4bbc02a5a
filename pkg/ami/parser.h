// Incremental AMI stream parser: bytes in, whole messages out.
//
// A line ends at LF, and one CR right before it is dropped, so CRLF and
// LF-only line ends both work and a bare CR inside a value stays. An empty
// line ends a message; empty messages are skipped. A header line is split at
// its first colon: the name loses its surrounding blanks and every "-", the
// value its surrounding blanks (space, tab, CR, VT, FF); a repeated name
// appends "\n" and the value. Lines without a colon are skipped and counted.
//
// Built for event floods: a message leaves the buffer in one copy, with its
// headers as offsets into that copy, so nothing is allocated per header once
// the buffers are warm.
//
// Memory is bounded: a message (or the greeting line) larger than the limit
// is a protocol error, after which the parser must be Reset.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace ami {

class Parser {
 public:
  explicit Parser(size_t max_message_bytes = size_t{1} << 20);

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Free room at the end of the buffer to receive into directly; Commit the
  // bytes written there.
  std::span<char> Space();
  void Commit(size_t n);
  // Copies bytes in (tests, replay, fuzzing).
  void Feed(std::string_view data);

  // The first complete line (the greeting), without its line end. false
  // while the line is incomplete; an error when it is too long.
  errors::Result<bool> NextLine(std::string& line);

  // The next complete, non-empty message, swapped into `out` (whose old
  // storage the parser keeps for reuse). false when the buffered bytes hold
  // no complete message; an error when the message exceeds the limit.
  errors::Result<bool> Next(Message& out);

  // Lines without a colon seen since the last call.
  size_t TakeSkippedLines() {
    size_t n = skipped_lines_;
    skipped_lines_ = 0;
    return n;
  }

  void Reset();
  size_t max_message_bytes() const { return max_message_bytes_; }

 private:
  // Adds the header line [begin, end) split at `colon` to the message under
  // way, whose bytes start at `base`; `dashes` when the name holds a "-".
  void AddHeader(char* base, char* begin, char* colon, char* end, bool dashes);
  errors::Unexpected TooLarge();
  size_t Buffered() const { return tail_ - head_; }

  size_t max_message_bytes_;
  // buf_[head_, tail_) is the message under way and what follows it; the
  // lines before scan_ are already in current_, whose offsets count from
  // head_. A complete message leaves the buffer in one copy.
  std::vector<char> buf_;
  size_t head_ = 0;
  size_t scan_ = 0;
  size_t tail_ = 0;
  Message current_;
  size_t skipped_lines_ = 0;
};

}  // namespace ami
