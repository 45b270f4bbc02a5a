// Feeds arbitrary bytes to the AMI parser, cut into pieces the input itself
// chooses, and checks that the pieces never change the result and that
// every message obeys the header rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ami/parser.h"

namespace {

constexpr size_t kLimit = 4096;  // small, so the limit is reached often

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

void CheckMessage(const ami::Message& m) {
  Check(!m.empty());
  for (const auto& [name, value] : m) {
    Check(name.find('-') == std::string::npos);
    Check(name.find('\n') == std::string::npos);
    Check(name.find(':') == std::string::npos);
    Check(name.empty() || (!IsBlank(name.front()) && !IsBlank(name.back())));
    Check(m.Get(name) == value);
    Check(value.size() <= kLimit);
  }
}

// Everything the parser makes of the pieces: the greeting, the messages and
// whether (and where) a protocol error stopped it.
struct Outcome {
  std::string greeting;
  std::vector<ami::Message> messages;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(std::string_view data, const std::vector<size_t>& cuts) {
  ami::Parser parser(kLimit);
  Outcome out;
  bool greeted = false;
  ami::Message m;
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size() && !out.failed; ++i) {
    size_t end = i < cuts.size() ? cuts[i] : data.size();
    parser.Feed(data.substr(at, end - at));
    at = end;
    if (!greeted) {
      auto got = parser.NextLine(out.greeting);
      if (!got) {
        out.failed = true;
        break;
      }
      if (!*got) continue;
      greeted = true;
    }
    for (;;) {
      auto next = parser.Next(m);
      if (!next) {
        out.failed = true;
        break;
      }
      if (!*next) break;
      CheckMessage(m);
      out.messages.push_back(m);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece length; the rest is the stream.
  size_t step = 1 + bytes[0] % 97;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::vector<size_t> cuts;
  for (size_t at = step; at < data.size(); at += step) cuts.push_back(at);
  Outcome whole = Run(data, {});
  Outcome pieces = Run(data, cuts);
  // The pieces never change the result, limit errors included.
  Check(whole == pieces);
  return 0;
}
