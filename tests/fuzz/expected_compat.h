#pragma once

// The fuzz targets are built by clang 14, which cannot compile the standard
// library's <expected> (it needs conditionally trivial special members).
// This stand-in, forced into every fuzz translation unit, offers the part of
// std::expected that the fuzzed modules use; it is absent from any library
// that has its own.
#include <version>

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  const E& error() const { return error_; }
  E& error() { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_convertible_v<U, T>)
  expected(U&& value) : state_(in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  expected(unexpected<G> failure) : state_(in_place_index<1>, std::move(failure.error())) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return get<0>(state_); }
  const T& operator*() const { return get<0>(state_); }
  T* operator->() { return &get<0>(state_); }
  const T* operator->() const { return &get<0>(state_); }
  const E& error() const { return get<1>(state_); }
  template <class U>
  T value_or(U&& other) const {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

 private:
  variant<T, E> state_;
};

}  // namespace std
#endif
