// The fixed multiplicative hash used by every hash map and set of the program: no per-run
// seed, so the same input always gives the same table layout and iteration order.
//   state = (state + word) * 0xf1357aea2e62a9c5, finished by a left rotation of 26 bits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tulo {

class FxHasher {
 public:
  static constexpr uint64_t kMultiplier = 0xf1357aea2e62a9c5ULL;

  constexpr void write_u64(uint64_t word) { state_ = (state_ + word) * kMultiplier; }

  void write_bytes(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      write_u64(word);
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      uint32_t word;
      std::memcpy(&word, p, 4);
      write_u64(word);
      p += 4;
      n -= 4;
    }
    for (size_t i = 0; i < n; ++i) write_u64(static_cast<unsigned char>(p[i]));
  }

  // Strings end with a terminator word so that ("ab","c") and ("a","bc") differ.
  void write_str(std::string_view text) {
    write_bytes(text);
    write_u64(0xff);
  }

  constexpr uint64_t finish() const { return std::rotl(state_, 26); }

 private:
  uint64_t state_ = 0;
};

inline uint64_t fx_hash_u64(uint64_t word) {
  FxHasher h;
  h.write_u64(word);
  return h.finish();
}

inline uint64_t fx_hash_str(std::string_view text) {
  FxHasher h;
  h.write_str(text);
  return h.finish();
}

// Hash functor for std/tsl containers.
struct FxHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return fx_hash_str(text); }
  size_t operator()(const std::string& text) const { return fx_hash_str(text); }
  size_t operator()(const char* text) const { return fx_hash_str(text); }
  template <typename T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  size_t operator()(T value) const {
    return fx_hash_u64(static_cast<uint64_t>(value));
  }
  template <typename T>
    requires requires(const T& t) { t.fx_hash(); }
  size_t operator()(const T& value) const {
    return value.fx_hash();
  }
};

}  // namespace tulo
