#include "pkg/ami/message.h"

#include <algorithm>

namespace ami {

Message::Message(std::initializer_list<Header> headers) {
  for (const auto& [name, value] : headers) Set(name, value);
}

const Message::Header* Message::Find(std::string_view name) const {
  for (const auto& h : headers_) {
    if (h.first == name) return &h;
  }
  return nullptr;
}

Message::Header* Message::Find(std::string_view name) {
  for (auto& h : headers_) {
    if (h.first == name) return &h;
  }
  return nullptr;
}

std::string_view Message::Get(std::string_view name) const {
  const Header* h = Find(name);
  return h ? std::string_view(h->second) : std::string_view();
}

bool Message::Has(std::string_view name) const { return Find(name) != nullptr; }

void Message::Set(std::string_view name, std::string_view value) {
  if (Header* h = Find(name)) {
    h->second.assign(value);
    return;
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void Message::Append(std::string_view name, std::string_view value) {
  if (Header* h = Find(name)) {
    h->second.push_back('\n');
    h->second.append(value);
    return;
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void Message::Remove(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return h.first == name; });
}

std::string FormatMap(const Message& message) {
  std::vector<const Message::Header*> sorted;
  sorted.reserve(message.size());
  for (const auto& h : message) sorted.push_back(&h);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += sorted[i]->first;
    out.push_back(':');
    out += sorted[i]->second;
  }
  out.push_back(']');
  return out;
}

}  // namespace ami
