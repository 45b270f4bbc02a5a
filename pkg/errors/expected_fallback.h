// A small stand-in for std::expected, for compilers whose standard library
// offers none (clang 14 cannot instantiate libstdc++ 12's, and the fuzzing
// build uses it). It covers only what this code base uses: has_value, bool
// conversion, *, ->, value() and error().
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

namespace errors::fallback {

// Marks a value as the failure side. Without the wrapper, building an expected from an E could be
// taken for a success value when T can be made from E.
template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Holds either a T or an E. Test has_value() first: on the wrong side, *, ->, value() and error()
// all throw std::bad_variant_access through std::get.
template <typename T, typename E>
class expected {
 public:
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Not explicit, so a function can return the result of errors::Fail whatever its own T is.
  template <typename G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  // Index 0 is the value and index 1 the error. Access goes by index because T and E may be the
  // same type.
  std::variant<T, E> v_;
};

// With no value to keep, an empty error_ means success, so "return {};" reports success.
template <typename E>
class expected<void, E> {
 public:
  expected() = default;
  template <typename G>
  expected(unexpected<G> u) : error_(std::in_place, std::move(u).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {
    // Aborts on an error, where the general template throws.
    if (!has_value()) std::abort();
  }
  // Needs a failed result: on success the optional is empty and dereferencing it is undefined.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace errors::fallback
