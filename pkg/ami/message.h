// One AMI message (an action, a response or an event): header names and
// values, both texts. Names are kept as received (blanks trimmed, "-"
// removed by the parser); a repeated header holds its values joined by "\n".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ami {

class Parser;

class Message {
 public:
  using Header = std::pair<std::string, std::string>;

  Message() = default;
  Message(std::initializer_list<Header> headers);

  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  ~Message() = default;

  // The value of a header, compared with letter case; "" when missing. The
  // view lives until the message is next changed.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces the value of an existing header or adds it at the end.
  void Set(std::string_view name, std::string_view value);
  // Adds a value; a header already present gets "\n" and the new value.
  void Append(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  size_t size() const { return entries_.size(); }
  // The memory the message holds, roughly: what bounds on kept messages count.
  size_t footprint() const {
    size_t joined = 0;
    for (const auto& j : joined_) joined += j.capacity();
    return sizeof(Message) + text_.capacity() + entries_.capacity() * sizeof(Entry) + joined;
  }
  bool empty() const { return entries_.empty(); }
  // Forgets every header but keeps the storage, so that a message refilled
  // over and over (the parser's) allocates nothing once warmed up.
  void clear();
  void reserve(size_t n) { entries_.reserve(n); }
  void swap(Message& other) noexcept;

  // Calls f(name, value) for each header, in order, without building the
  // pairs that begin() and end() walk.
  template <typename F>
  void ForEachHeader(F&& f) const {
    for (const Entry& e : entries_) f(NameOf(e), ValueOf(e));
  }

  // In the order the headers were first added. The pairs are built on the
  // first walk (safe from several threads at once) and kept until a change.
  std::vector<Header>::const_iterator begin() const { return Pairs().cbegin(); }
  std::vector<Header>::const_iterator end() const { return Pairs().cend(); }

  bool operator==(const Message& other) const;

 private:
  friend class Parser;

  // Where a header's texts lie: name and value in text_, or a value built
  // from repeated headers in joined_.
  struct Entry {
    uint32_t name_off;
    uint32_t name_len;
    uint32_t value_off;
    uint32_t value_len;
    uint32_t key;
    int32_t joined;  // index into joined_, or -1
  };

  // Each name keeps a key made of its length and three of its bytes, and
  // one bit per key in name_bits_: a lookup whose bit is clear misses at
  // once, and a scan compares keys before texts. The parser runs that check
  // for every header it reads, so the key is its bytes as they stand and
  // the bit costs one multiplication.
  static uint32_t Key(std::string_view name) {
    if (name.empty()) return 0;
    auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(name[i])}; };
    uint32_t len = name.size() > 255 ? 255 : static_cast<uint32_t>(name.size());
    return len << 24 | byte(0) << 16 | byte(name.size() / 2) << 8 | byte(name.size() - 1);
  }
  // The top byte of a product spreads real header names evenly over the
  // bits. A weighted sum of the key's bytes put ActionID on the bit of
  // ConnectedLineNum, which nearly every channel event carries, so that each
  // check of an event for an ActionID scanned all of its headers.
  static unsigned Slot(uint32_t key) { return (key * 0x9e3779b1u) >> 24; }
  bool MayHave(uint32_t key) const {
    unsigned slot = Slot(key);
    return (name_bits_[slot >> 6] >> (slot & 63)) & 1;
  }
  void Mark(uint32_t key) {
    unsigned slot = Slot(key);
    name_bits_[slot >> 6] |= uint64_t{1} << (slot & 63);
  }
  // Marks the key; whether it may have been there before.
  bool MarkAndTest(uint32_t key) {
    unsigned slot = Slot(key);
    uint64_t& word = name_bits_[slot >> 6];
    const uint64_t bit = uint64_t{1} << (slot & 63);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }

  std::string_view NameOf(const Entry& e) const { return {text_.data() + e.name_off, e.name_len}; }
  std::string_view ValueOf(const Entry& e) const {
    if (e.joined >= 0) return joined_[static_cast<size_t>(e.joined)];
    return {text_.data() + e.value_off, e.value_len};
  }
  Entry* Find(std::string_view name, uint32_t key);
  const Entry* Find(std::string_view name, uint32_t key) const;
  void Add(std::string_view name, std::string_view value, uint32_t key);
  // Makes `e`'s value its old one, "\n" and `more`.
  void Join(Entry& e, std::string_view more);
  void Changed() { pairs_ready_.store(false, std::memory_order_relaxed); }
  const std::vector<Header>& Pairs() const;

  std::string text_;                 // names and values (and, from the parser, the raw lines)
  std::vector<Entry> entries_;       // the headers, in order
  std::vector<std::string> joined_;  // [0, joined_used_) hold joined values
  size_t joined_used_ = 0;
  uint64_t name_bits_[4] = {0, 0, 0, 0};
  mutable std::vector<Header> pairs_;
  mutable std::atomic<bool> pairs_ready_{false};
};

// Inline, so that the key of a name written in the code is worked out as
// the code is compiled: every event is asked for a few.
inline std::string_view Message::Get(std::string_view name) const {
  const Entry* e = Find(name, Key(name));
  return e ? ValueOf(*e) : std::string_view();
}

inline bool Message::Has(std::string_view name) const {
  return Find(name, Key(name)) != nullptr;
}

inline void swap(Message& a, Message& b) noexcept {
  a.swap(b);
}

// "map[" + "Name:Value" pairs in ascending byte order of names, single
// blanks between them, + "]": the form log lines print a header map in.
std::string FormatMap(const Message& message);

}  // namespace ami
