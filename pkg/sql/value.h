// A statement parameter or a column value: text or a 64-bit whole number,
// the two kinds that records hold.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sqlx {

enum class Kind { Text, Number };

class Value {
 public:
  Value() : v_(std::string()) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I number)
      : v_(static_cast<int64_t>(number)) {}

  Kind kind() const { return v_.index() == 0 ? Kind::Text : Kind::Number; }
  const std::string& text() const { return std::get<std::string>(v_); }
  const int64_t& number() const { return std::get<int64_t>(v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, int64_t> v_;
};

// Statement parameters, in the order of the placeholders.
using Args = std::vector<Value>;

}  // namespace sqlx
