#include "pkg/ami/action_wire.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace ami {
namespace {

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

}  // namespace

// Both walk the headers in place: the pairs a range-for builds would cost
// every action allocations and a shared lock.
errors::Status CheckAction(const Message& action) {
  errors::Status status;
  action.ForEachHeader([&](std::string_view name, std::string_view value) {
    if (status && (HasLineBreak(name) || HasLineBreak(value))) {
      status =
          errors::Fail("action refused: header " + std::string(HasLineBreak(name) ? "name" : name) +
                       " holds a line break");
    }
  });
  return status;
}

void AppendAction(const Message& action, std::string_view action_id, std::string& out) {
  action.ForEachHeader([&](std::string_view name, std::string_view value) {
    if (name == "ActionID") return;
    out.append(name);
    out.push_back(':');
    out.append(value);
    out.append("\r\n");
  });
  out.append("ActionID:");
  out.append(action_id);
  out.append("\r\n\r\n");
}

std::string NewActionID() {
  // Random bytes fetched a few dozen identifiers at a time: one system call
  // per identifier showed in the cost of every action.
  constexpr size_t kEach = 16;
  thread_local std::array<uint8_t, kEach * 32> pool;
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    size_t got = 0;
    while (got < pool.size()) {
      ssize_t n = ::getrandom(pool.data() + got, pool.size() - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    used = 0;
  }
  uint8_t raw[kEach];
  std::memcpy(raw, pool.data() + used, kEach);
  std::memset(pool.data() + used, 0, kEach);  // each identifier is used once
  used += kEach;
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  for (size_t i = 0, at = 0; i < kEach; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    text[at++] = kHex[raw[i] >> 4];
    text[at++] = kHex[raw[i] & 15];
  }
  return text;
}

}  // namespace ami
