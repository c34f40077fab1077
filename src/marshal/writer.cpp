#include "marshal/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "common/invariant.h"

namespace tulo::marshal {

using code_object::CodeObject;

namespace {

constexpr uint8_t kFlagRef = 0x80;
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

void put_u8(MarshalWriter& w, uint8_t v) {
  char* p = w.room(1);
  *p = static_cast<char>(v);
  w.pos = p + 1;
}

void put_u32(MarshalWriter& w, uint32_t v) {
  char* p = w.room(4);
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
  w.pos = p + 4;
}

void put_i32(MarshalWriter& w, int32_t v) { put_u32(w, static_cast<uint32_t>(v)); }

void put_u16(MarshalWriter& w, uint16_t v) {
  char* p = w.room(2);
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  w.pos = p + 2;
}

void put_f64(MarshalWriter& w, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  put_u32(w, static_cast<uint32_t>(bits));
  put_u32(w, static_cast<uint32_t>(bits >> 32));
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
    if (n == 0) return;
    p[0] = from[0];
    p[n / 2] = from[n / 2];
    p[n - 1] = from[n - 1];
  } else {
    std::memcpy(p, from, n);
  }
}

void put_data(MarshalWriter& w, std::string_view data) {
  char* p = w.room(data.size());
  copy_data(p, data);
  w.pos = p + data.size();
}

[[gnu::always_inline]] inline void store_u32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

uint32_t checked_u32(uint64_t value, std::string_view message) {
  TULO_CHECK(value < kU32Limit, message);
  return static_cast<uint32_t>(value);
}

// The reference rule for an occurrence already taken: writes a back-reference and returns
// false, or writes the type byte (flagged when the object is) and returns true.
// For a flagged object: writes a back-reference and returns false when the object was written
// before, else gives it the next reference index and returns true.
[[gnu::always_inline]] inline bool first_write(MarshalWriter& w, MarshalNode& node) {
  if (node.ref_slot != 0) {
    char* p = w.room(5);
    p[0] = 'r';
    store_u32(p + 1, node.ref_slot - 1);
    w.pos = p + 5;
    return false;
  }
  TULO_CHECK(w.next_ref < std::numeric_limits<uint32_t>::max(), "marshal reference index ", w.next_ref,
             " exceeds its 32-bit range");
  node.ref_slot = static_cast<uint32_t>(w.next_ref + 1);
  ++w.next_ref;
  return true;
}

[[gnu::always_inline]] inline bool begin_object(MarshalWriter& w, uint32_t node_number, uint8_t type, bool flagged) {
  if (!flagged) {
    put_u8(w, type);
    return true;
  }
  if (!first_write(w, w.plan->node(node_number))) return false;
  put_u8(w, type | kFlagRef);
  return true;
}

[[gnu::always_inline]] inline bool flagged(const MarshalWriter& w, uint32_t node_number, bool force) {
  const MarshalNode& node = w.plan->node(node_number);
  return force || node.repeated || node.held;
}

// The 15-bit digits of a 64-bit magnitude, least significant first.
void put_long_from_u64(MarshalWriter& w, uint64_t magnitude, bool negative) {
  uint16_t digits[5];
  int32_t n = 0;
  while (magnitude != 0) {
    digits[n++] = static_cast<uint16_t>(magnitude & 0x7fff);
    magnitude >>= 15;
  }
  put_i32(w, negative ? -n : n);
  for (int32_t i = 0; i < n; ++i) put_u16(w, digits[i]);
}

bool int_fits_i32(bool negative, uint64_t magnitude) {
  return negative ? magnitude <= 0x80000000u : magnitude <= 0x7fffffffu;
}

// Whole words at a time, the last one overlapping the one before it: most texts here are
// short names.
bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 8) {
    uint64_t seen = 0;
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

void write_slice_member(MarshalWriter& w, const ConstantValue& member) {
  bool empty_bytes = member.is(ConstantKind::Bytes) && member.text().empty();
  if (graph::is_fresh_object(member, w.plan->target) || empty_bytes) {
    switch (member.kind()) {
      case ConstantKind::SmallInt:
      case ConstantKind::NegativeInt:
      case ConstantKind::LargeInt:
      case ConstantKind::Float:
      case ConstantKind::Complex:
      case ConstantKind::DistinctNan:
      case ConstantKind::Str:
      case ConstantKind::RawStr:
      case ConstantKind::Bytes:
        writer::write_value(w, member, false, OccurrenceKind::SliceMember);
        return;
      default:
        invariant_failure("a slice member that is no scalar constant reached the scalar writer");
    }
  }
  if (member.is(ConstantKind::Str)) {
    writer::write_value(w, member, false, OccurrenceKind::Constant);
    return;
  }
  graph::write_node(member, false, w);
}

}  // namespace

MarshalWriter::MarshalWriter(MarshalPlan& p, std::string& o)
    : occurrences(std::move(p.occurrences)), plan(&p), out(&o) {
  p.occurrences.clear();
}

namespace {

// The bytes of the module being written, one buffer per worker thread, kept between modules.
struct ScratchBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;

  // Room for `want` bytes, keeping the first `used`.
  void ensure(size_t want, size_t used) {
    if (want <= size) return;
    std::unique_ptr<char[]> bigger = std::make_unique_for_overwrite<char[]>(want);
    if (used != 0) std::memcpy(bigger.get(), data.get(), used);
    data = std::move(bigger);
    size = want;
  }
};

thread_local ScratchBuffer scratch;

}  // namespace

void MarshalWriter::open(size_t reserve) {
  scratch.ensure(std::max<size_t>(reserve, 64), 0);
  begin = pos = scratch.data.get();
  end = begin + scratch.size;
}

void MarshalWriter::grow(size_t n) {
  size_t used = static_cast<size_t>(pos - begin);
  scratch.ensure(std::max(scratch.size * 2, used + n + 64), used);
  begin = scratch.data.get();
  pos = begin + used;
  end = begin + scratch.size;
}

void MarshalWriter::close() {
  out->append(begin, static_cast<size_t>(pos - begin));
  begin = pos = end = nullptr;
}

void MarshalWriter::take_failed(OccurrenceKind kind) const {
  TULO_CHECK(cursor < occurrences.size(), "marshal writer requested occurrence ", cursor, " (",
             occurrence_kind_name(kind), "), but the graph recorded ", occurrences.size(), " occurrences");
  invariant_failure(str_cat("marshal occurrence ", cursor, " mismatch: writer requested ", occurrence_kind_name(kind),
                            ", graph recorded ", occurrence_kind_name(occurrences[cursor].kind)));
}

namespace writer {

void write_code(const CodeObject& code, bool force, MarshalWriter& w) {
  uint32_t node = w.take(OccurrenceKind::Code);
  if (!begin_object(w, node, 'c', flagged(w, node, force))) return;
  put_u32(w, code.arg_count);
  put_u32(w, code.posonly_arg_count);
  put_u32(w, code.kwonly_arg_count);
  put_u32(w, code.stack_size);
  put_u32(w, code.flags);

  write_bytes(w, w.take(OccurrenceKind::CodeBytes), code.code, true);

  if (write_tuple_header(w, w.take(OccurrenceKind::Constants), code.constants.size(), false)) {
    for (const ConstantValue& c : code.constants) graph::write_node(c, false, w);
  }
  if (write_tuple_header(w, w.take(OccurrenceKind::Strings), code.names.size(), false)) {
    for (const std::string& n : code.names) write_str(w, w.take(OccurrenceKind::MetadataString), n, false);
  }
  if (write_tuple_header(w, w.take(OccurrenceKind::Locals), code.localsplus_names.size(), false)) {
    for (const std::string& n : code.localsplus_names) write_str(w, w.take(OccurrenceKind::MetadataString), n, false);
  }
  write_bytes(w, w.take(OccurrenceKind::LocalKinds), code.localsplus_kinds, false);

  bool force_file_name = w.plan->target == PythonVersion::Py312;
  uint32_t file_node = w.take(OccurrenceKind::MetadataString);
  if (code.file_name_is_raw) {
    write_wtf8_str(w, file_node, code.file_name, force_file_name);
  } else {
    write_str(w, file_node, code.file_name, force_file_name);
  }
  write_str(w, w.take(OccurrenceKind::MetadataString), code.name, false);
  write_str(w, w.take(OccurrenceKind::MetadataString), code.qualified_name, false);
  put_u32(w, code.first_line);
  write_bytes(w, w.take(OccurrenceKind::Bytes), code.line_table, false);
  write_bytes(w, w.take(OccurrenceKind::Bytes), code.exception_table, false);
}

bool write_value(MarshalWriter& w, const ConstantValue& value, bool force, OccurrenceKind kind) {
  switch (value.kind()) {
    case ConstantKind::None:
      put_u8(w, 'N');
      return true;
    case ConstantKind::Bool:
      put_u8(w, value.as_bool() ? 'T' : 'F');
      return true;
    case ConstantKind::Ellipsis:
      put_u8(w, '.');
      return true;
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt: {
      bool negative = value.is(ConstantKind::NegativeInt);
      uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value.as_negative_int()) : value.as_small_int();
      uint32_t node = w.take(kind);
      bool small = int_fits_i32(negative, magnitude);
      if (!begin_object(w, node, small ? 'i' : 'l', flagged(w, node, force))) return false;
      if (small) {
        put_u32(w, negative ? static_cast<uint32_t>(value.as_negative_int()) : static_cast<uint32_t>(magnitude));
      } else {
        put_long_from_u64(w, magnitude, negative);
      }
      return true;
    }
    case ConstantKind::LargeInt: {
      const auto& big = value.as_large_int();
      uint32_t node = w.take(kind);
      if (!begin_object(w, node, 'l', flagged(w, node, force))) return false;
      TULO_CHECK(big.digits.size() <= 0x7fffffffu, "marshal integer limit exceeded");
      auto n = static_cast<int32_t>(big.digits.size());
      put_i32(w, big.negative ? -n : n);
      for (uint16_t d : big.digits) put_u16(w, d);
      return true;
    }
    case ConstantKind::Float: {
      uint32_t node = w.take(kind);
      if (!begin_object(w, node, 'g', flagged(w, node, force))) return false;
      put_f64(w, value.as_float());
      return true;
    }
    case ConstantKind::Complex: {
      uint32_t node = w.take(kind);
      if (!begin_object(w, node, 'y', flagged(w, node, force))) return false;
      put_f64(w, value.as_complex().real);
      put_f64(w, value.as_complex().imag);
      return true;
    }
    case ConstantKind::DistinctNan: {
      const auto& box = value.nan_box();
      uint32_t node = w.take(kind);
      if (!begin_object(w, node, box.is_complex ? 'y' : 'g', flagged(w, node, force))) return false;
      put_f64(w, box.real);
      if (box.is_complex) put_f64(w, box.imag);
      return true;
    }
    case ConstantKind::Str:
      write_str(w, w.take(kind), value.text(), force);
      return true;
    case ConstantKind::RawStr:
      write_wtf8_str(w, w.take(kind), value.text(), force);
      return true;
    case ConstantKind::Bytes:
      write_bytes(w, w.take(kind), value.text(), force);
      return true;
    case ConstantKind::FrozenSet: {
      uint32_t node = w.take(kind);
      if (!begin_object(w, node, '>', flagged(w, node, force))) return false;
      put_u32(w, checked_u32(value.elements().size(), "marshal frozenset exceeds 4 GiB"));
      return true;
    }
    case ConstantKind::Slice: {
      TULO_CHECK(at_least(w.plan->target, PythonVersion::Py314), "slice constants require marshal v5 or later");
      uint32_t node = w.take(kind);
      return begin_object(w, node, ':', flagged(w, node, force));
    }
    case ConstantKind::Tuple:
    case ConstantKind::Code:
      break;
  }
  invariant_failure("a tuple or code constant reached the writer of single values (they have writers of their own)");
}

bool write_tuple_header(MarshalWriter& w, uint32_t node, size_t count, bool force) {
  bool small = count <= 255;
  if (!begin_object(w, node, small ? ')' : '(', flagged(w, node, force))) return false;
  if (small) {
    put_u8(w, static_cast<uint8_t>(count));
  } else {
    put_u32(w, checked_u32(count, "marshal tuple exceeds 4 GiB"));
  }
  return true;
}

// Strings and bytes: a flagged object written before is a back-reference; otherwise the type
// byte, the length and the payload go out through one room check.
void write_bytes(MarshalWriter& w, uint32_t node_number, std::string_view data, bool force) {
  MarshalNode& node = w.plan->node(node_number);
  const bool flag = force || node.repeated || node.held;
  if (flag && !first_write(w, node)) return;
  const size_t n = data.size();
  const uint32_t length = checked_u32(n, "marshal value exceeds 4 GiB");
  char* p = w.room(n + 5);
  p[0] = static_cast<char>('s' | (flag ? kFlagRef : 0));
  store_u32(p + 1, length);
  copy_data(p + 5, data);
  w.pos = p + 5 + n;
}

void write_str(MarshalWriter& w, uint32_t node_number, std::string_view utf8, bool force) {
  MarshalNode& node = w.plan->node(node_number);
  const bool interned = node.interned;
  const bool flag = interned || force || node.repeated || node.held;
  if (flag && !first_write(w, node)) return;
  const size_t n = utf8.size();
  const bool ascii = is_ascii(utf8);
  const uint8_t flag_bit = flag ? kFlagRef : 0;
  if (!ascii || n >= 256) {
    const uint32_t length = checked_u32(n, "marshal string exceeds 4 GiB");
    char* p = w.room(n + 5);
    p[0] = static_cast<char>((ascii ? (interned ? 'A' : 'a') : (interned ? 't' : 'u')) | flag_bit);
    store_u32(p + 1, length);
    copy_data(p + 5, utf8);
    w.pos = p + 5 + n;
    return;
  }
  char* p = w.room(n + 2);
  p[0] = static_cast<char>((interned ? 'Z' : 'z') | flag_bit);
  p[1] = static_cast<char>(n);
  p += 2;
  copy_data(p, utf8);
  w.pos = p + n;
}

void write_wtf8_str(MarshalWriter& w, uint32_t node, std::string_view bytes, bool force) {
  bool interned = w.plan->node(node).interned;
  if (!begin_object(w, node, interned ? 't' : 'u', interned || flagged(w, node, force))) return;
  put_u32(w, checked_u32(bytes.size(), "marshal string exceeds 4 GiB"));
  put_data(w, bytes);
}

}  // namespace writer

namespace graph {

void write_node(const ConstantValue& value, bool force, MarshalWriter& w) {
  switch (value.kind()) {
    case ConstantKind::Tuple:
      if (writer::write_tuple_header(w, w.take(OccurrenceKind::Constants), value.elements().size(), force)) {
        for (const ConstantValue& e : value.elements()) write_node(e, false, w);
      }
      return;
    case ConstantKind::Code:
      writer::write_code(value.code_object(), false, w);
      return;
    case ConstantKind::FrozenSet: {
      if (!writer::write_value(w, value, force, OccurrenceKind::Constant)) return;
      const ConstantVector& members = value.elements();
      if (members.size() < 2) {
        for (const ConstantValue& m : members) write_node(m, true, w);
        return;
      }
      const auto& orders = w.plan->frozen_set_orders;
      TULO_CHECK(w.frozen_set_cursor < orders.size(),
                 "marshal writer requested a different frozen set than the graph recorded");
      const FrozenSetOrder& order = orders[w.frozen_set_cursor++];
      TULO_CHECK(order.set == &members, "marshal writer requested a different frozen set than the graph recorded");
      for (const ConstantValue* m : order.members) write_node(*m, true, w);
      return;
    }
    case ConstantKind::Slice: {
      if (!writer::write_value(w, value, force, OccurrenceKind::Constant)) return;
      const SliceBounds& bounds = value.slice_bounds();
      write_slice_member(w, bounds.start);
      write_slice_member(w, bounds.stop);
      write_slice_member(w, bounds.step);
      return;
    }
    default:
      writer::write_value(w, value, force, OccurrenceKind::Constant);
      return;
  }
}

}  // namespace graph

void write_module(const CodeObject& module, PythonVersion target, const InternState& state, std::string& out) {
  MarshalPlan plan = initial_intern_state::plan_module(module, target, state);
  MarshalWriter w(plan, out);
  uint64_t reserve = std::min<uint64_t>(w.occurrences.size() * 8 + plan.payload_estimate, uint64_t{1} << 31);
  w.open(reserve);
  writer::write_code(module, target != PythonVersion::Py315, w);
  w.close();
  TULO_CHECK(w.cursor == w.occurrences.size(), "marshal writer consumed ", w.cursor, " of ", w.occurrences.size(),
             " recorded occurrences");
  TULO_CHECK(w.frozen_set_cursor == plan.frozen_set_orders.size(),
             "marshal writer did not consume every frozen set recorded by the graph");
}

}  // namespace tulo::marshal
