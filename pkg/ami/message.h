// One AMI message (an action, a response or an event): header names and
// values, both texts. Names are kept as received (blanks trimmed, "-"
// removed by the parser); a repeated header holds its values joined by "\n".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ami {

class Message {
 public:
  using Header = std::pair<std::string, std::string>;

  Message() = default;
  Message(std::initializer_list<Header> headers);

  // The value of a header, compared with letter case; "" when missing.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces the value of an existing header or adds it at the end.
  void Set(std::string_view name, std::string_view value);
  // Adds a value; a header already present gets "\n" and the new value.
  void Append(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  size_t size() const { return headers_.size(); }
  bool empty() const { return headers_.empty(); }
  void clear() { headers_.clear(); }
  void reserve(size_t n) { headers_.reserve(n); }

  // In the order the headers were first added.
  auto begin() const { return headers_.begin(); }
  auto end() const { return headers_.end(); }

  bool operator==(const Message& other) const = default;

 private:
  const Header* Find(std::string_view name) const;
  Header* Find(std::string_view name);

  std::vector<Header> headers_;
};

// "map[" + "Name:Value" pairs in ascending byte order of names, single
// blanks between them, + "]": the form log lines print a header map in.
std::string FormatMap(const Message& message);

}  // namespace ami
