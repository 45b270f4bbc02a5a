/*
 * Stores headers as entries holding offsets into one text buffer, so a change appends text and
 * repoints an entry instead of shifting bytes. Set and Append look the name up with Find, then
 * alter that entry or call Add; a repeated header's value moves to a slot in joined_. Each entry's
 * key must have its bit set in name_bits_, or Find misses it. Changes mark the cached pairs stale,
 * and Pairs rebuilds them on the next walk.
 */
#include "pkg/ami/message.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ami {
namespace {

// Guards the first walk of any message; walks are rare next to Get.
std::mutex& PairsMutex() {
  // One mutex serves all messages, so Message itself holds none that copies and moves would have
  // to handle.
  static std::mutex mu;
  return mu;
}

}  // namespace

Message::Message(std::initializer_list<Header> headers) {
  entries_.reserve(headers.size());
  // Going through Set keeps names unique: {"A", "1"}, {"A", "2"} leaves one header A with value
  // "2".
  for (const auto& [name, value] : headers) Set(name, value);
}

// Offsets and slot indexes stay valid in the copy because they are not pointers. The cached pairs
// are left behind; the copy builds its own when walked.
Message::Message(const Message& other)
    : text_(other.text_),
      entries_(other.entries_),
      joined_(other.joined_.begin(),
              other.joined_.begin() + static_cast<std::ptrdiff_t>(other.joined_used_)),
      joined_used_(other.joined_used_) {
  std::copy(std::begin(other.name_bits_), std::end(other.name_bits_), name_bits_);
}

Message& Message::operator=(const Message& other) {
  if (this == &other) return *this;
  text_ = other.text_;
  entries_ = other.entries_;
  // Only grows: spare strings past joined_used_ stay for reuse.
  if (joined_.size() < other.joined_used_) joined_.resize(other.joined_used_);
  for (size_t i = 0; i < other.joined_used_; ++i) joined_[i] = other.joined_[i];
  joined_used_ = other.joined_used_;
  std::copy(std::begin(other.name_bits_), std::end(other.name_bits_), name_bits_);
  Changed();
  return *this;
}

Message::Message(Message&& other) noexcept
    : text_(std::move(other.text_)),
      entries_(std::move(other.entries_)),
      joined_(std::move(other.joined_)),
      joined_used_(other.joined_used_) {
  std::copy(std::begin(other.name_bits_), std::end(other.name_bits_), name_bits_);
  // A moved-from string may still hold text, so the source is emptied explicitly.
  other.text_.clear();
  other.entries_.clear();
  other.joined_.clear();
  other.clear();
}

Message& Message::operator=(Message&& other) noexcept {
  if (this == &other) return *this;
  text_ = std::move(other.text_);
  entries_ = std::move(other.entries_);
  joined_ = std::move(other.joined_);
  joined_used_ = other.joined_used_;
  std::copy(std::begin(other.name_bits_), std::end(other.name_bits_), name_bits_);
  Changed();
  other.text_.clear();
  other.entries_.clear();
  other.joined_.clear();
  other.clear();
  return *this;
}

void Message::swap(Message& other) noexcept {
  text_.swap(other.text_);
  entries_.swap(other.entries_);
  joined_.swap(other.joined_);
  std::swap(joined_used_, other.joined_used_);
  std::swap(name_bits_, other.name_bits_);  // arrays swap element-wise
  pairs_.swap(other.pairs_);
  // An atomic can't be swapped in one step, so no other thread may use either message meanwhile.
  // The flag travels with pairs_, which keeps a finished walk usable.
  bool mine = pairs_ready_.load(std::memory_order_relaxed);
  pairs_ready_.store(other.pairs_ready_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.pairs_ready_.store(mine, std::memory_order_relaxed);
}

void Message::clear() {
  text_.clear();
  entries_.clear();
  joined_used_ = 0;
  std::fill(std::begin(name_bits_), std::end(name_bits_), 0);
  Changed();
}

const std::vector<Message::Header>& Message::Pairs() const {
  // Acquire matches the release store below: a thread that sees true also sees the filled pairs_.
  if (pairs_ready_.load(std::memory_order_acquire)) return pairs_;
  std::lock_guard lock(PairsMutex());
  // Another thread may have built the pairs while this one waited for the lock.
  if (!pairs_ready_.load(std::memory_order_relaxed)) {
    // Refills the strings already there, so a reused message walks cheaply.
    pairs_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      pairs_[i].first.assign(NameOf(entries_[i]));
      pairs_[i].second.assign(ValueOf(entries_[i]));
    }
    pairs_ready_.store(true, std::memory_order_release);
  }
  return pairs_;
}

// Order counts, but storage doesn't: a joined value equals the same text held in text_.
bool Message::operator==(const Message& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (NameOf(entries_[i]) != other.NameOf(other.entries_[i]) ||
        ValueOf(entries_[i]) != other.ValueOf(other.entries_[i])) {
      return false;
    }
  }
  return true;
}

const Message::Entry* Message::Find(std::string_view name, uint32_t key) const {
  if (!MayHave(key)) return nullptr;
  for (const Entry& e : entries_) {
    // Different names can share a key: "Filler10" and "Filler20" agree in length and in first,
    // middle and last byte, so the texts decide.
    if (e.key == key && NameOf(e) == name) return &e;
  }
  return nullptr;
}

Message::Entry* Message::Find(std::string_view name, uint32_t key) {
  // as_const picks the const overload; without it this would call itself.
  return const_cast<Entry*>(std::as_const(*this).Find(name, key));
}

// The caller has checked that the name is absent. On an empty message, "Action" and "Ping" give
// name offset 0, length 6 and value offset 6, length 4.
void Message::Add(std::string_view name, std::string_view value, uint32_t key) {
  Entry e{};
  e.name_off = static_cast<uint32_t>(text_.size());
  e.name_len = static_cast<uint32_t>(name.size());
  text_.append(name);
  e.value_off = static_cast<uint32_t>(text_.size());
  e.value_len = static_cast<uint32_t>(value.size());
  text_.append(value);
  e.key = key;
  e.joined = -1;
  entries_.push_back(e);
  Mark(key);
}

void Message::Join(Entry& e, std::string_view more) {
  if (e.joined < 0) {
    if (joined_used_ == joined_.size()) joined_.emplace_back();
    // Must come before e.joined is set, since ValueOf then reads the slot instead of text_.
    joined_[joined_used_].assign(ValueOf(e));
    e.joined = static_cast<int32_t>(joined_used_++);
  }
  std::string& value = joined_[static_cast<size_t>(e.joined)];
  value.push_back('\n');
  value.append(more);
}

void Message::Set(std::string_view name, std::string_view value) {
  // The texts may be views into this very message: copy them first.
  std::string name_copy(name), value_copy(value);
  uint32_t key = Key(name_copy);
  Changed();
  if (Entry* e = Find(name_copy, key)) {
    // ValueOf prefers the slot, so a joined value has to be replaced there.
    if (e->joined >= 0) {
      joined_[static_cast<size_t>(e->joined)].assign(value_copy);
    } else {
      // The old value's bytes stay unused in text_, so repeated Sets lengthen it until the text is
      // cleared or replaced.
      e->value_off = static_cast<uint32_t>(text_.size());
      e->value_len = static_cast<uint32_t>(value_copy.size());
      text_.append(value_copy);
    }
    return;
  }
  Add(name_copy, value_copy, key);
}

void Message::Append(std::string_view name, std::string_view value) {
  // The value may view the very slot that Join extends, and growth could move it.
  std::string name_copy(name), value_copy(value);
  uint32_t key = Key(name_copy);
  Changed();
  if (Entry* e = Find(name_copy, key)) {
    Join(*e, value_copy);
    return;
  }
  Add(name_copy, value_copy, key);
}

void Message::Remove(std::string_view name) {
  uint32_t key = Key(name);
  if (Find(name, key) == nullptr) return;
  std::string name_copy(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key && NameOf(e) == name_copy; });
  // Several names may share a bit, so the bits are rebuilt from the remaining headers rather than
  // one being cleared.
  std::fill(std::begin(name_bits_), std::end(name_bits_), 0);
  for (const Entry& e : entries_) Mark(e.key);
  Changed();
}

std::string FormatMap(const Message& message) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  sorted.reserve(message.size());
  // The views point into message, which stays unchanged until out is built.
  message.ForEachHeader(
      [&](std::string_view name, std::string_view value) { sorted.emplace_back(name, value); });
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += sorted[i].first;
    out.push_back(':');
    out += sorted[i].second;
  }
  out.push_back(']');
  return out;
}

}  // namespace ami
