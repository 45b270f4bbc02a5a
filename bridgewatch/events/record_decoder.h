// The map-to-record decoder for AMI events: a record declares a table of
// its text fields, and each field takes the value of the event header of the
// same name in any letter case. Headers without a field are ignored, so
// decoding cannot fail.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/ami/message.h"

namespace bridgewatch::events {

template <typename Record>
struct RecordField {
  std::string_view header;  // matched in any letter case
  std::string_view json;    // the JSON name; empty: left out of JSON
  std::string Record::*member;
};

// ASCII letter case folding: AMI header names are ASCII.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

template <typename Record, size_t N>
class RecordDecoder {
  static_assert(N <= 32, "one bit per field");

 public:
  constexpr explicit RecordDecoder(const std::array<RecordField<Record>, N>& fields)
      : fields_(fields) {
    for (size_t i = 0; i < N; ++i) by_size_[Slot(fields_[i].header.size())] |= uint32_t{1} << i;
  }

  // Fills `out` from `event`. When several headers match one field, the one
  // spelt exactly like the field wins, else the first in the event's order.
  void Decode(const ami::Message& event, Record& out) const {
    std::bitset<N> exact;
    std::bitset<N> folded;
    for (const auto& [name, value] : event) {
      // Only fields of the same name length can match: most headers meet
      // none or one.
      uint32_t candidates = by_size_[Slot(name.size())];
      for (; candidates != 0; candidates &= candidates - 1) {
        size_t i = static_cast<size_t>(__builtin_ctz(candidates));
        const RecordField<Record>& field = fields_[i];
        if (exact[i] || !EqualFold(name, field.header)) continue;
        if (name == field.header) {
          exact[i] = true;
        } else if (folded[i]) {
          break;
        } else {
          folded[i] = true;
        }
        out.*field.member = value;
        break;
      }
    }
  }

 private:
  static constexpr size_t kSlots = 64;  // names this long or longer share the last slot
  static constexpr size_t Slot(size_t size) { return size < kSlots ? size : kSlots - 1; }

  std::array<RecordField<Record>, N> fields_;
  std::array<uint32_t, kSlots> by_size_{};
};

}  // namespace bridgewatch::events
