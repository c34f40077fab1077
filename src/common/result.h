// A value or an error, for stages whose failures are values (C++20 has no std::expected).
//
//   Result<Text, DecodeError> decode(...);
//   if (!result) return Err(result.error());
//   use(result.value());
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tulo {

// Wraps an error so that it converts into any Result with that error type.
template <typename E>
struct Err {
  // A constructor rather than an aggregate, so that `Err(value)` works on compilers without
  // parenthesised aggregate initialisation.
  Err(E e) : error(std::move(e)) {}
  E error;
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // A value built in place from `args`: a large value can then be filled where the caller
  // receives it (returned as the one named result) rather than moved there.
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

namespace detail {

// The error of a result on the heap: success, by far the common case, is one null pointer,
// returned in a register instead of a large object the caller has to destroy.
template <typename E>
class HeapError {
 public:
  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 protected:
  HeapError() = default;
  template <typename F>
  explicit HeapError(Err<F> error) : error_(std::make_unique<E>(std::move(error.error))) {}

 private:
  std::unique_ptr<E> error_;
};

}  // namespace detail

// A small plain value (an index, a count, a flag) beside the error on the heap, as for void
// below: success is the value and one null pointer, with nothing to destroy.
template <typename T, typename E>
  requires(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> && sizeof(T) <= 16)
class [[nodiscard]] Result<T, E> : public detail::HeapError<E> {
 public:
  Result(T value) : value_(value) {}
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> error) : detail::HeapError<E>(std::move(error)) {}

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  T value_{};
};

template <typename E>
class [[nodiscard]] Result<void, E> : public detail::HeapError<E> {
 public:
  Result() = default;
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> error) : detail::HeapError<E>(std::move(error)) {}
};

}  // namespace tulo
