/*
 * Encodes Python constants and code-object headers as marshal bytes in a per-thread scratch
 * buffer, then patches reference flags and back-reference indices into them. Each encoder asks the
 * stream for room, stores through the raw pointer and moves the end forward, so a pointer from one
 * room request must not be kept across the next. write_module plans the tree, checks its depth,
 * patches the stream with finish and returns a view of the scratch buffer. That view dies when the
 * same thread opens another stream.
 */
#include "marshal/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "common/invariant.h"
#include "target/mod.h"

namespace tulo::marshal {

using code_object::CodeObject;

namespace {

// Bit 7 of an object's type byte. The type codes written here are ASCII characters, so the bit is
// clear until finish ORs it in.
constexpr uint8_t kFlagRef = 0x80;
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

using writer::put_u32;
using writer::put_u8;
using writer::store_u32;

// The conversion keeps the two's complement bits: -3 goes out as FD FF FF FF.
void put_i32(MarshalStream& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }

void put_u16(MarshalStream& out, uint16_t v) {
  char* p = out.room(2);
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  out.advance_to(p + 2);
}

// The low word goes first, so together with store_u32 the eight bytes are little-endian on any
// host: 1.0 ends in F0 3F.
void put_f64(MarshalStream& out, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  put_u32(out, static_cast<uint32_t>(bits));
  put_u32(out, static_cast<uint32_t>(bits >> 32));
}

// Copies `data` to `p`, which has room for it. Most payloads are short names: two
// overlapping fixed-size copies instead of a call.
[[gnu::always_inline]] inline void copy_data(char* p, std::string_view data) {
  const size_t n = data.size();
  const char* from = data.data();
  if (n >= 8 && n <= 16) {
    std::memcpy(p, from, 8);
    std::memcpy(p + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(p, from, 4);
    std::memcpy(p + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    // With no bytes, n - 1 below would wrap around. For one to three bytes the indices 0, n / 2
    // and n - 1 cover every position: 0, 0, 0 for one, 0, 1, 1 for two and 0, 1, 2 for three.
    if (n == 0) return;
    p[0] = from[0];
    p[n / 2] = from[n / 2];
    p[n - 1] = from[n - 1];
  } else {
    std::memcpy(p, from, n);
  }
}

// Takes 64 bits so that the comparison sees the full value before the cast could drop its high
// half.
[[gnu::always_inline]] inline uint32_t checked_u32(uint64_t value, std::string_view message) {
  TULO_CHECK(value < kU32Limit, message);
  return static_cast<uint32_t>(value);
}

// A type byte, a 32-bit length and the payload, through one room check.
void sized(MarshalStream& out, char type, std::string_view data, std::string_view too_long) {
  const size_t n = data.size();
  const uint32_t length = checked_u32(n, too_long);
  char* p = out.room(n + 5);
  p[0] = type;
  store_u32(p + 1, length);
  copy_data(p + 5, data);
  out.advance_to(p + 5 + n);
}

// The 15-bit digits of a 64-bit magnitude, least significant first.
void put_long_from_u64(MarshalStream& out, uint64_t magnitude, bool negative) {
  // Five digits hold 75 bits, enough for any 64-bit magnitude.
  uint16_t digits[5];
  int32_t n = 0;
  while (magnitude != 0) {
    digits[n++] = static_cast<uint16_t>(magnitude & 0x7fff);
    magnitude >>= 15;
  }
  // The sign travels in the digit count, and zero has no digits. For example, 2147483648 is
  // written as count 3 and digits 0, 0, 2, while its negative has count -3 and the same digits.
  put_i32(out, negative ? -n : n);
  for (int32_t i = 0; i < n; ++i) put_u16(out, digits[i]);
}

bool int_fits_i32(bool negative, uint64_t magnitude) {
  // The negative side reaches one further, as in two's complement: -2147483648 fits, 2147483648
  // does not.
  return negative ? magnitude <= 0x80000000u : magnitude <= 0x7fffffffu;
}

// Whole words at a time, the last one overlapping the one before it: most texts here are
// short names.
bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 8) {
    uint64_t seen = 0;
    // The strict bound leaves the final word to the load below. With n = 16 the loop reads bytes 0
    // to 7 and the last load 8 to 15; with n = 17 it reads 0 to 15 and the last load covers 9 to
    // 16.
    for (size_t i = 0; i + 8 < n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      seen |= word;
    }
    uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    return ((seen | last) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return ((low | high) & 0x80808080u) == 0;
  }
  unsigned seen = 0;
  for (size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  return seen < 0x80;
}

// The bytes of the module being written, one buffer per worker thread, kept between modules.
struct ScratchBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;

  // Room for `want` bytes, keeping the first `used`.
  void ensure(size_t want, size_t used) {
    // The buffer never shrinks, so a large module leaves its room to later ones on the thread.
    if (want <= size) return;
    std::unique_ptr<char[]> bigger = std::make_unique_for_overwrite<char[]>(want);
    // The old block is freed by the move below, so the written bytes must be copied first. Whoever
    // holds pointers into it has to take new ones.
    if (used != 0) std::memcpy(bigger.get(), data.get(), used);
    data = std::move(bigger);
    size = want;
  }
};

thread_local ScratchBuffer scratch;

}  // namespace

void MarshalStream::open() {
  scratch.ensure(4096, 0);
  begin_ = pos_ = scratch.data.get();
  end_ = begin_ + scratch.size;
}

// Reached from room when the space left is too small, which includes a stream that was never
// opened, whose three pointers are null. Doubling keeps the total copying linear: with 4000 of
// 4096 bytes used and 200 wanted, the new size is max(8192, 4264) = 8192.
void MarshalStream::grow(size_t n) {
  if (begin_ == nullptr) open();
  const size_t used = size();
  // Opening the buffer just above may already have given enough room.
  if (static_cast<size_t>(end_ - pos_) >= n) return;
  scratch.ensure(std::max(scratch.size * 2, used + n + 64), used);
  // ensure has replaced the block, so all three pointers are rebuilt, the position from its saved
  // offset.
  begin_ = scratch.data.get();
  pos_ = begin_ + used;
  end_ = begin_ + scratch.size;
}

namespace writer {

void code_header(MarshalStream& out, const CodeObject& code) {
  // One type byte and five 32-bit fields make 21 bytes.
  char* p = out.room(21);
  p[0] = 'c';
  store_u32(p + 1, code.arg_count);
  store_u32(p + 5, code.posonly_arg_count);
  store_u32(p + 9, code.kwonly_arg_count);
  store_u32(p + 13, code.stack_size);
  store_u32(p + 17, code.flags);
  out.advance_to(p + 21);
}

void tuple_header(MarshalStream& out, size_t count) {
  // The short form has a single count byte, so 255 is the largest count it can hold.
  if (count <= 255) {
    char* p = out.room(2);
    p[0] = ')';
    p[1] = static_cast<char>(count);
    out.advance_to(p + 2);
    return;
  }
  put_u8(out, '(');
  put_u32(out, checked_u32(count, "marshal tuple exceeds 4 GiB"));
}

void bytes(MarshalStream& out, std::string_view data) { sized(out, 's', data, "marshal value exceeds 4 GiB"); }

void str(MarshalStream& out, std::string_view utf8, bool interned) { str(out, utf8, interned, is_ascii(utf8)); }

void str(MarshalStream& out, std::string_view utf8, bool interned, bool ascii) {
  const size_t n = utf8.size();
  // The one-byte length form exists only for ASCII text of at most 255 bytes. Other text takes a
  // 32-bit length that counts encoded bytes, not characters.
  if (!ascii || n >= 256) {
    sized(out, ascii ? (interned ? 'A' : 'a') : (interned ? 't' : 'u'), utf8, "marshal string exceeds 4 GiB");
    return;
  }
  char* p = out.room(n + 2);
  p[0] = interned ? 'Z' : 'z';
  p[1] = static_cast<char>(n);
  copy_data(p + 2, utf8);
  out.advance_to(p + 2 + n);
}

void wtf8_str(MarshalStream& out, std::string_view bytes, bool interned) {
  sized(out, interned ? 't' : 'u', bytes, "marshal string exceeds 4 GiB");
}

void unshared_value(MarshalStream& out, const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::None:
      put_u8(out, 'N');
      return;
    case ConstantKind::Bool:
      put_u8(out, value.as_bool() ? 'T' : 'F');
      return;
    case ConstantKind::Ellipsis:
      put_u8(out, '.');
      return;
    default:
      invariant_failure("a constant with an object of its own reached the writer of None, bools and the ellipsis");
  }
}

void number(MarshalStream& out, const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt: {
      bool negative = value.is(ConstantKind::NegativeInt);
      // Negating in unsigned arithmetic is defined even for the smallest 64-bit integer, whose
      // magnitude has no signed counterpart.
      uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value.as_negative_int()) : value.as_small_int();
      if (int_fits_i32(negative, magnitude)) {
        put_u8(out, 'i');
        put_u32(out, negative ? static_cast<uint32_t>(value.as_negative_int()) : static_cast<uint32_t>(magnitude));
      } else {
        put_u8(out, 'l');
        put_long_from_u64(out, magnitude, negative);
      }
      return;
    }
    case ConstantKind::LargeInt: {
      const auto& big = value.as_large_int();
      // The count must fit a signed 32-bit field, since it is negated for a negative number.
      TULO_CHECK(big.digits.size() <= 0x7fffffffu, "marshal integer limit exceeded");
      put_u8(out, 'l');
      auto n = static_cast<int32_t>(big.digits.size());
      put_i32(out, big.negative ? -n : n);
      for (uint16_t d : big.digits) put_u16(out, d);
      return;
    }
    case ConstantKind::Float:
      put_u8(out, 'g');
      put_f64(out, value.as_float());
      return;
    case ConstantKind::Complex:
      put_u8(out, 'y');
      put_f64(out, value.as_complex().real);
      put_f64(out, value.as_complex().imag);
      return;
    case ConstantKind::DistinctNan: {
      const auto& box = value.nan_box();
      put_u8(out, box.is_complex ? 'y' : 'g');
      put_f64(out, box.real);
      if (box.is_complex) put_f64(out, box.imag);
      return;
    }
    default:
      invariant_failure("a constant that is no number reached the number writer");
  }
}

void frozenset_header(MarshalStream& out, size_t count) {
  put_u8(out, '>');
  put_u32(out, checked_u32(count, "marshal frozenset exceeds 4 GiB"));
}

void singleton(MarshalStream& out, SingletonClass cls, int64_t value, bool interned) {
  switch (cls) {
    case SingletonClass::EmptyBytes:
      bytes(out, {});
      return;
    case SingletonClass::EmptyTuple:
      tuple_header(out, 0);
      return;
    case SingletonClass::SmallInt:
    case SingletonClass::SmallNegInt:
      put_u8(out, 'i');
      put_u32(out, static_cast<uint32_t>(value));
      return;
    case SingletonClass::OneByte: {
      const char byte = static_cast<char>(value);
      bytes(out, std::string_view(&byte, 1));
      return;
    }
    case SingletonClass::OneChar: {
      const auto cp = static_cast<uint32_t>(value);
      if (cp < 0x80) {
        const char c = static_cast<char>(cp);
        str(out, std::string_view(&c, 1), interned);
      } else {
        // Two UTF-8 bytes reach up to U+07FF, so the value must not exceed that. U+00E9 becomes C3
        // A9.
        const char utf8[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        str(out, std::string_view(utf8, 2), interned);
      }
      return;
    }
  }
}

// Occurrences must be in stream order, because indices are handed out in the order flagged objects
// are met. Run it once per plan: it relies on ref_slot starting at zero, which means no index yet,
// and otherwise holding the index plus one. With A and C marked and B not, the walk A, B, C, A
// gives A slot 1 and C slot 2, and the last A gets index 0.
void finish(MarshalPlan& plan) {
  // Every occurrence's offset was taken as 32 bits: exact when the whole stream fits.
  checked_u32(plan.out.size(), "marshal stream exceeds 4 GiB");
  char* data = plan.out.data();
  MarshalNode* nodes = plan.nodes.data();
  uint32_t next_ref = 0;
  // Without a branch on the node: whether an occurrence is met again or first flagged follows
  // no pattern a predictor can learn. An occurrence that is no back-reference stores its
  // would-be index in `unused` instead, and ORs 0 into its type byte unless it is flagged.
  char unused[4];
  for (const Occurrence& o : plan.occurrences) {
    // Node numbers in occurrences start at 1.
    MarshalNode& node = nodes[o.node() - 1];
    const uint32_t slot = node.ref_slot;
    char* at = data + o.offset;
    const bool again = slot != 0;
    // Only the first meeting of a marked node is flagged. A node met again without a mark would
    // keep slot 0, and its back-reference would never get an index.
    const uint32_t flag = static_cast<uint32_t>(!again & node.marked());
    // Met again: the walk wrote a back-reference here.
    store_u32(again ? at + 1 : unused, slot - 1);
    at[0] = static_cast<char>(static_cast<uint8_t>(at[0]) | (kFlagRef & (0u - flag)));
    next_ref += flag;
    // 0u - flag is all ones when flag is 1 and zero otherwise, so the slot changes only at the
    // flagged occurrence.
    node.ref_slot = slot | (next_ref & (0u - flag));
  }
}

}  // namespace writer

compiler::CompileResult<std::string_view> write_module(const CodeObject& module, PythonVersion target,
                                                       const InternState& state) {
  MarshalPlan plan = plan::plan_module(module, target, state);
  // Checked before finish, since a refused stream needs no patching. The plan is given back on
  // this path too.
  if (plan.deepest > target::max_marshal_depth(target)) {
    plan::give_back(std::move(plan));
    return Err(compiler::CompileError::refused_by_release(target, "ValueError: object too deeply nested to marshal"));
  }
  writer::finish(plan);
  // Taken before the plan is moved away. It points into the thread's scratch buffer, which the
  // plan does not own.
  const std::string_view bytes = plan.out.view();
  plan::give_back(std::move(plan));
  return bytes;
}

compiler::CompileResult<void> write_module(const CodeObject& module, PythonVersion target, const InternState& state,
                                           std::string& out) {
  TULO_TRY(const std::string_view bytes, write_module(module, target, state));
  // Copies the bytes, so `out` stays valid after the thread's next module.
  out.append(bytes);
  return {};
}

}  // namespace tulo::marshal
