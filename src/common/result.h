// A value or an error, for stages whose failures are values (C++20 has no std::expected).
//
//   Result<Text, DecodeError> decode(...);
//   if (!result) return Err(result.error());
//   use(result.value());
//
//   TULO_CHECK_OK(emit(...));  // returns the error of a failed result, else goes on
//   TULO_TRY(auto code, exit_scope(true));  // the same, keeping the value as `code`
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// The errors of the small results below, owned by the thread that made them. A result holds a
// handle: the slot's index and the number the pool gave that error, so that a handle whose
// error is gone (released by an ErrorScope, or made on another thread) is caught when read
// instead of reaching freed memory.
class ErrorPool {
 public:
  static ErrorPool& local();

  template <typename E, typename F>
  uint64_t add(F&& error) {
    return add_slot(new E(std::forward<F>(error)), [](void* object) { delete static_cast<E*>(object); });
  }
  // The error of a live handle; ends the process when it has been released.
  void* find(uint64_t handle) const;

  size_t mark() const { return slots_.size(); }
  // Deletes the errors made since `mark`, the latest first.
  void release_to(size_t mark);

  ~ErrorPool() { release_to(0); }

 private:
  struct Slot {
    void* object;
    void (*destroy)(void*);
    uint32_t number;
  };
  uint64_t add_slot(void* object, void (*destroy)(void*));

  std::vector<Slot> slots_;
};

// A handle of the pool beside the value; zero is success. Trivially copyable and destructible,
// so that a result of one register or two comes back in registers.
template <typename E>
class PooledError {
 public:
  bool ok() const { return handle_ == 0; }
  explicit operator bool() const { return ok(); }

  E& error() & { return stored(); }
  const E& error() const& { return stored(); }
  E&& error() && { return std::move(stored()); }

 protected:
  PooledError() = default;
  template <typename F>
  explicit PooledError(Err<F> error) : handle_(ErrorPool::local().add<E>(std::move(error.error))) {}

 private:
  E& stored() const { return *static_cast<E*>(ErrorPool::local().find(handle_)); }

  uint64_t handle_ = 0;
};

}  // namespace detail

// Releases, when it ends, the errors of small results made on this thread while it lived. One
// stands at each entry that compiles a whole input (one file of the pipeline, one input of a
// tool's loop), whose own result holds its error by value: a small result made inside must
// not be kept past the scope (reading its error then ends the process).
class [[nodiscard]] ErrorScope {
 public:
  ErrorScope() : pool_(detail::ErrorPool::local()), mark_(pool_.mark()) {}
  ~ErrorScope() { pool_.release_to(mark_); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

 private:
  detail::ErrorPool& pool_;
  size_t mark_;
};

// A small plain value (an index, a count, a flag) beside the handle of a pooled error, as for
// void below: success is the value and a zero handle, with nothing to destroy.
template <typename T, typename E>
  requires(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> && sizeof(T) <= 16)
class [[nodiscard]] Result<T, E> : public detail::PooledError<E> {
 public:
  Result(T value) : value_(value) {}
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> error) : detail::PooledError<E>(std::move(error)) {}

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  T value_{};
};

template <typename E>
class [[nodiscard]] Result<void, E> : public detail::PooledError<E> {
 public:
  Result() = default;
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> error) : detail::PooledError<E>(std::move(error)) {}
};

}  // namespace tulo

// Returns from the enclosing function with the error of `expression` (any Result) when it
// failed; goes on otherwise. The enclosing function's Result must accept that error type.
#define TULO_CHECK_OK(expression)                                    \
  do {                                                               \
    if (auto tulo_check_ok_ = (expression); !tulo_check_ok_) {       \
      return ::tulo::Err(std::move(tulo_check_ok_).error());         \
    }                                                                \
  } while (false)

// TULO_TRY(target, expression) sets `target` (a declaration, or a variable to assign) to the
// value of `expression` (any Result), or returns from the enclosing function with its error
// when it failed, as TULO_CHECK_OK does:
//   TULO_TRY(const uint32_t flags, compile_defaults(...));
//   TULO_TRY(analysis.symbols, SymbolTable::build(...));
// A statement of its own (a declaration belongs to the enclosing block), at most one a line.
#define TULO_TRY(target, ...) TULO_TRY_IN_(TULO_TRY_JOIN_(tulo_try_, __LINE__), target, __VA_ARGS__)
#define TULO_TRY_JOIN_(prefix, line) TULO_TRY_JOIN_TEXT_(prefix, line)
#define TULO_TRY_JOIN_TEXT_(prefix, line) prefix##line
#define TULO_TRY_IN_(result, target, ...)                          \
  auto result = (__VA_ARGS__);                                     \
  if (!result) return ::tulo::Err(std::move(result).error());     \
  target = std::move(result).value()
