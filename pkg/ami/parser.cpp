#include "pkg/ami/parser.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ami {
namespace {

// Large enough that one receive carries a hundred typical events.
constexpr size_t kReadChunk = 64 * 1024;
// Bytes past the data that the scanners may read: they look at 64 at a time.
constexpr size_t kPad = 64;
// Headers a fresh message has room for: a response's usual four.
constexpr size_t kFirstEntries = 4;

inline bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ' &&
         (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f');
}

inline void Trim(char*& begin, char*& end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
}

// The first ':' or '\n' in [p, limit), or limit; `dashes` is set when a
// '-' comes before it. Header names are short, so one step usually does.
inline char* FindColonOrNewline(char* p, char* limit, bool& dashes) {
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i dash = _mm_set1_epi8('-');
  for (; p < limit; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned stop = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, newline))));
    unsigned d = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dash)));
    if (stop != 0) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(stop));
      dashes |= (d & ((1u << i) - 1)) != 0;
      return std::min(p + i, limit);
    }
    dashes |= d != 0;  // beyond limit only when the line is incomplete
  }
  return limit;
#else
  for (; p < limit && *p != ':' && *p != '\n'; ++p) dashes |= *p == '-';
  return p;
#endif
}

// The first '\n' in [p, limit), or nullptr.
inline char* FindNewline(char* p, char* limit) {
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; p < limit; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
    if (hit != 0) {
      char* at = p + __builtin_ctz(hit);
      return at < limit ? at : nullptr;
    }
  }
  return nullptr;
#else
  return static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(limit - p)));
#endif
}

#if defined(__SSE2__)
// Where the line ends, colons and dashes lie in the 64 bytes from `at`: bit
// i stands for at[i]. Lines are short, so one block serves about three.
struct Marks {
  const char* at = nullptr;
  const char* end = nullptr;  // at + 64
  uint64_t newline = 0, colon = 0, dash = 0;

  void Mark(const char* p) {
    at = p;
    end = p + 64;
    newline = colon = dash = 0;
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i co = _mm_set1_epi8(':');
    const __m128i da = _mm_set1_epi8('-');
    for (int i = 0; i < 4; ++i) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      auto bits = [&](__m128i c) {
        return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))} << (16 * i);
      };
      newline |= bits(nl);
      colon |= bits(co);
      dash |= bits(da);
    }
  }
};
#endif

}  // namespace

Parser::Parser(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

void Parser::Reset() {
  head_ = scan_ = tail_ = 0;
  current_.clear();
  skipped_lines_ = 0;
}

std::span<char> Parser::Space() {
  const size_t capacity = buf_.empty() ? 0 : buf_.size() - kPad;
  if (capacity - tail_ < kReadChunk / 2 && head_ > 0) {
    // Only the message under way moves: usually a part of one event.
    std::memmove(buf_.data(), buf_.data() + head_, Buffered());
    scan_ -= head_;
    tail_ -= head_;
    head_ = 0;
  }
  if (capacity - tail_ < kReadChunk / 2) {
    // Grows only while one message is larger than the buffer; Next refuses
    // it once it passes the limit.
    buf_.resize(std::max(kReadChunk, capacity * 2) + kPad);
  }
  return {buf_.data() + tail_, buf_.size() - kPad - tail_};
}

void Parser::Commit(size_t n) {
  if (buf_.empty()) return;
  tail_ += std::min(n, buf_.size() - kPad - tail_);
}

void Parser::Feed(std::string_view data) {
  while (!data.empty()) {
    std::span<char> room = Space();
    size_t n = std::min(room.size(), data.size());
    std::memcpy(room.data(), data.data(), n);
    Commit(n);
    data.remove_prefix(n);
  }
}

errors::Result<bool> Parser::NextLine(std::string& line) {
  if (Buffered() == 0) return false;
  const char* begin = buf_.data() + head_;
  const char* nl = static_cast<const char*>(std::memchr(begin, '\n', Buffered()));
  if (nl == nullptr) {
    if (Buffered() > max_message_bytes_) return errors::Fail("line exceeds the message size limit");
    return false;
  }
  if (static_cast<size_t>(nl - begin) >= max_message_bytes_) {
    return errors::Fail("line exceeds the message size limit");
  }
  const char* end = nl;
  if (end > begin && end[-1] == '\r') --end;
  line.assign(begin, end);
  head_ = scan_ = static_cast<size_t>(nl + 1 - buf_.data());
  return true;
}

// Runs for every header line: inlined into Next's loop, it costs no call and
// keeps the loop's registers, which measured a tenth more events a second.
[[gnu::always_inline]] inline void Parser::AddHeader(char* base, char* begin, char* colon,
                                                     char* end, bool dashes) {
  char* name = begin;
  char* name_end = colon;
  Trim(name, name_end);
  if (dashes) {
    // Drops every "-" in place; the line is ours until the message leaves.
    name_end = std::remove(name, name_end, '-');
    Trim(name, name_end);  // "- X" must not keep a blank
  }
  char* value = colon + 1;
  char* value_end = end;
  // "Name: Value" is the usual form: its one space needs no test.
  if (value < value_end && *value == ' ') ++value;
  Trim(value, value_end);
  const std::string_view name_view(name, static_cast<size_t>(name_end - name));
  const uint32_t key = Message::Key(name_view);
  if (current_.MarkAndTest(key)) {
    for (Message::Entry& e : current_.entries_) {
      if (e.key != key || std::string_view(base + e.name_off, e.name_len) != name_view) continue;
      // A repeated header: its values are joined outside the raw text.
      if (e.joined < 0) {
        if (current_.joined_used_ == current_.joined_.size()) current_.joined_.emplace_back();
        current_.joined_[current_.joined_used_].assign(base + e.value_off, e.value_len);
        e.joined = static_cast<int32_t>(current_.joined_used_++);
      }
      std::string& joined = current_.joined_[static_cast<size_t>(e.joined)];
      joined.push_back('\n');
      joined.append(value, value_end);
      return;
    }
  }
  current_.entries_.push_back(Message::Entry{
      static_cast<uint32_t>(name - base), static_cast<uint32_t>(name_end - name),
      static_cast<uint32_t>(value - base), static_cast<uint32_t>(value_end - value), key, -1});
}

errors::Result<bool> Parser::Next(Message& out) {
  char* const buf = buf_.data();
  char* p = buf + scan_;
  char* const limit = buf + tail_;
  // With no more buffered than a message may hold, no line can pass the
  // limit: the usual case spares the test per line.
  const bool may_pass_limit = Buffered() > max_message_bytes_;
#if defined(__SSE2__)
  Marks marks{.at = p, .end = p};  // marked at the first line
#endif
  while (p < limit) {
    bool dashes = false;
    char* colon = nullptr;
    char* nl = nullptr;
#if defined(__SSE2__)
    // The usual line lies within one block: its end, colon and dashes come
    // from the marks without a loop.
    if (p >= marks.end) marks.Mark(p);  // the scan only moves on
    const unsigned from = static_cast<unsigned>(p - marks.at);
    if (uint64_t ends = marks.newline >> from; ends != 0) {
      unsigned len = static_cast<unsigned>(__builtin_ctzll(ends));
      nl = p + len;
      if (nl >= limit) break;
      uint64_t before = (uint64_t{1} << len) - 1;
      if (uint64_t colons = (marks.colon >> from) & before; colons != 0) {
        unsigned at = static_cast<unsigned>(__builtin_ctzll(colons));
        colon = p + at;
        dashes = ((marks.dash >> from) & ((uint64_t{1} << at) - 1)) != 0;
      }
    } else
#endif
    {
      // One pass finds the colon and notes any "-" in the name.
      char* q = FindColonOrNewline(p, limit, dashes);
      if (q == limit) break;
      colon = *q == ':' ? q : nullptr;
      nl = colon ? FindNewline(q + 1, limit) : q;
      if (nl == nullptr) break;
    }
    if (may_pass_limit && static_cast<size_t>(nl + 1 - (buf + head_)) > max_message_bytes_) {
      return TooLarge();
    }
    char* end = nl;
    if (end > p && end[-1] == '\r') --end;
    if (colon != nullptr) {
      AddHeader(buf + head_, p, colon, end, dashes);
    } else if (end != p) {
      ++skipped_lines_;
    } else if (current_.entries_.empty()) {
      // An empty message (stray blank lines, or lines without a colon only).
      current_.clear();
      head_ = static_cast<size_t>(nl + 1 - buf);
    } else {
      const size_t next = static_cast<size_t>(nl + 1 - buf);
      current_.text_.assign(buf + head_, next - head_);
      current_.Changed();
      head_ = scan_ = next;
      out.swap(current_);
      current_.clear();
      // A message kept by its taker leaves empty storage behind: room for
      // a short answer's headers at once spares the growth steps before it.
      if (current_.entries_.capacity() == 0) current_.entries_.reserve(kFirstEntries);
      return true;
    }
    p = nl + 1;
  }
  scan_ = static_cast<size_t>(p - buf);
  if (Buffered() > max_message_bytes_) return TooLarge();
  return false;
}

errors::Unexpected Parser::TooLarge() {
  head_ = scan_ = tail_ = 0;
  current_.clear();
  return errors::Fail("message exceeds " + std::to_string(max_message_bytes_) + " bytes");
}

}  // namespace ami
