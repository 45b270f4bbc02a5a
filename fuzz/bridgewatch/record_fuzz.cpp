// The map-to-record decoder on events the input spells out ("Name: value"
// lines, names in any letter case and repeated): each field holds the
// header spelt exactly like it, else the first one equal to it in ASCII
// letter case, else nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bridgewatch/events/message_waiting.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameInAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// What a field should hold, read from the headers in order.
std::string Expected(const std::vector<std::pair<std::string, std::string>>& headers,
                     const ami::Message& event, std::string_view field) {
  if (event.Has(field)) return std::string(event.Get(field));
  for (const auto& [name, value] : headers) {
    if (SameInAsciiCase(name, field)) return std::string(event.Get(name));
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  ami::Message event;
  std::vector<std::pair<std::string, std::string>> headers;
  for (size_t at = 0; at < input.size();) {
    size_t end = input.find('\n', at);
    if (end == input.npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == line.npos) continue;
    const std::string name(line.substr(0, colon));
    const std::string value(line.substr(colon + 1));
    event.Append(name, value);
    headers.emplace_back(name, value);
  }
  const auto record = bridgewatch::events::DecodeMessageWaiting(event);
  Check(record.Event == Expected(headers, event, "Event"));
  Check(record.Extension == Expected(headers, event, "Extension"));
  Check(record.New == Expected(headers, event, "New"));
  Check(record.Old == Expected(headers, event, "Old"));
  Check(record.Mailbox == Expected(headers, event, "Mailbox"));
  return 0;
}
