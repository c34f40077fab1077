// The order of frozenset members: the target's marshal writer serialises each member alone
// (with a fresh reference table) and writes the members in ascending order of those bytes.
#include <algorithm>
#include <bit>
#include <limits>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "marshal/key.h"
#include "marshal/plan.h"
#include "target/changes.h"

namespace tulo::marshal::key {

namespace {

using DumpRefTable = FxHashMap<HashedObjectKey, uint32_t, HashedObjectKeyHash, HashedObjectKeyEq>;

// The type letters are ASCII, so the top bit is free to carry the flag: 'i' (0x69) becomes 0xE9
// when flagged. String comparison treats bytes as unsigned, so a flagged value sorts after an
// unflagged one with any type letter.
constexpr uint8_t kFlagRef = 0x80;

// Low byte first, whatever the host's byte order. The sort therefore doesn't follow numeric order:
// 256 gives 00 01 00 00 and comes before 1, which gives 01 00 00 00.
void put_u32(SortKey& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// Copies the bit pattern, so -0.0 and 0.0 stay different and a NaN keeps its payload.
void put_f64(SortKey& out, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  put_u32(out, static_cast<uint32_t>(bits));
  put_u32(out, static_cast<uint32_t>(bits >> 32));
}

uint32_t fits_u32(uint64_t value, std::string_view message) {
  TULO_CHECK(value <= std::numeric_limits<uint32_t>::max(), message);
  return static_cast<uint32_t>(value);
}

bool is_name_chars(std::string_view text) {
  return key::all_name_chars(text);
}

// Stands in for the interned marks when there is no plan: "a_b" counts as interned, "a b" does
// not.
bool shape_interned(std::string_view text) { return graph::is_small_string(text) || is_name_chars(text); }

// Under both rules an interned string is flagged as well.
struct Decision {
  bool flagged = false;
  bool interned = false;
};

// Serialises values alone. Without a plan: the provisional rule; with one: the planned rule.
class SortKeyBuilder {
 public:
  SortKeyBuilder(const MarshalPlan* plan, PythonVersion target) : plan_(plan), target_(target) {}

  // Appends one value to `key`, recursing through contents(). `refs` must belong to the same
  // stand-alone serialisation as `key`, because the back-references are positions in that table.
  // `held_by_caller` matters only when there is a plan.
  void build(SortKey& key, const ConstantValue& value, bool held_by_caller, DumpRefTable& refs) const {
    check_stack();
    // These singletons are one bare byte, without a flag or a table entry, so they use up no
    // reference number.
    switch (value.kind()) {
      case ConstantKind::None:
        key.push_back('N');
        return;
      case ConstantKind::Bool:
        key.push_back(value.as_bool() ? 'T' : 'F');
        return;
      case ConstantKind::Ellipsis:
        key.push_back('.');
        return;
      default:
        break;
    }
    Decision d = plan_ ? planned(value, held_by_caller) : provisional(value);
    uint8_t flag = 0;
    if (d.flagged) {
      bool container = value.is(ConstantKind::Tuple) || value.is(ConstantKind::FrozenSet) || value.is(ConstantKind::Slice);
      // An empty key means this is the outermost value. A leaf there has nothing after it that
      // could refer back to it, so it skips the table. A container must enter it to take number 0:
      // in the provisional key of (1.5, 1.5) the tuple is 0, the first 1.5 is 1, and the second
      // becomes 'r' 01 00 00 00.
      if (container || !key.empty()) {
        ObjectKey k = object_key(value);
        auto [it, inserted] = refs.try_emplace(HashedObjectKey{k, hash_key(k)}, 0);
        if (!inserted) {
          key.push_back('r');
          put_u32(key, it->second);
          return;
        }
        // The number has to be taken before contents() runs, since nested values add entries of
        // their own and the table's size would no longer give this value's position.
        it.value() = fits_u32(refs.size() - 1, "sort-key reference count fits");
      }
      flag = kFlagRef;
    }
    contents(key, value, flag, d.interned, refs);
  }

  std::vector<SortEntry> order(std::span<const ConstantValue> members) const {
    std::vector<SortEntry> entries;
    entries.reserve(members.size());
    for (const ConstantValue& m : members) {
      // A fresh table for each member keeps its bytes independent of its siblings.
      DumpRefTable refs;
      SortEntry e{SortKey(), &m};
      build(e.key, m, plan_ && target::orders_set_members_with_held_refs(target_), refs);
      entries.push_back(std::move(e));
    }
    // Members with equal keys keep their source order, which makes the result deterministic.
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
    return entries;
  }

 private:
  Decision provisional(const ConstantValue& value) const {
    return Decision{true, value.is(ConstantKind::Str) && shape_interned(value.text())};
  }

  // A key the plan has no keyed node for counts as not shared.
  bool node_shared(const ObjectKey& k) const {
    const MarshalNode* node = plan_->find_keyed(k);
    return node && (node->repeated || node->held);
  }

  Decision planned(const ConstantValue& value, bool held_by_caller) const {
    bool interned = false;
    bool shared = false;
    if (value.is(ConstantKind::Str)) {
      std::string_view text = value.text();
      // The order of these tests matters. A text with a Text node of its own is judged by that
      // node, even if it is a one-character string that would otherwise count as the interpreter's
      // shared object. A string that none of the tests recognises is still treated as shared,
      // unlike a number without a node.
      if (plan_->identity_sets.interns(value)) {
        interned = shared = true;
      } else if (const MarshalNode* node = plan_->find_keyed(ObjectKey::of_text(KeyTag::Text, text))) {
        shared = node->repeated || node->held;
        interned = node->interned;
      } else if (graph::is_small_string(text)) {
        interned = plan_->small_string_interned(text);
        shared = true;
      } else if (is_name_chars(text) || plan_->text_nodes.contains(text)) {
        interned = shared = true;
      } else {
        shared = true;
      }
    } else if (value.is(ConstantKind::Bytes) && value.text().empty() && plan_->empty_bytes_keyed) {
      shared = node_shared(ObjectKey::of_tag(KeyTag::EmptyBytes));
    } else {
      ObjectKey k = object_key(value);
      switch (k.tag) {
        // The ranges are tested before the plan because small integers may sit in the singleton
        // table, which find_keyed does not search. With a limit of 256, 256 is shared at once and
        // 257 only through its node.
        case KeyTag::Int:
          shared = k.word0 <= plan::small_int_limit(plan_->target) || node_shared(k);
          break;
        case KeyTag::NegInt:
          // word0 holds two's complement, hence the cast: -5 is shared at once, -6 only through
          // its node.
          shared = static_cast<int64_t>(k.word0) >= -5 || node_shared(k);
          break;
        case KeyTag::Bytes:
          shared = k.size <= 1 || node_shared(k);
          break;
        case KeyTag::EmptyTuple:
          shared = true;
          break;
        default:
          shared = node_shared(k);
          break;
      }
    }
    return Decision{interned || held_by_caller || shared, interned};
  }

  void contents(SortKey& key, const ConstantValue& value, uint8_t flag, bool interned, DumpRefTable& refs) const {
    auto type = [&](char t) { key.push_back(static_cast<char>(static_cast<uint8_t>(t) | flag)); };
    switch (value.kind()) {
      case ConstantKind::SmallInt:
      case ConstantKind::NegativeInt: {
        bool negative = value.is(ConstantKind::NegativeInt);
        // Negating in unsigned arithmetic avoids overflow for the lowest 64-bit integer, whose
        // magnitude is 2^63.
        uint64_t magnitude =
            negative ? uint64_t{0} - static_cast<uint64_t>(value.as_negative_int()) : value.as_small_int();
        // 'i' covers the signed 32-bit range, which reaches one further on the negative side:
        // -2147483648 fits, 2147483648 does not.
        if (negative ? magnitude <= 0x80000000u : magnitude <= 0x7fffffffu) {
          type('i');
          put_u32(key, negative ? static_cast<uint32_t>(value.as_negative_int()) : static_cast<uint32_t>(magnitude));
          return;
        }
        type('l');
        // Five 15-bit digits hold 75 bits, enough for any 64-bit magnitude. The sign goes into the
        // count: -2147483649 gives the digits 1, 0, 2 and the count -3.
        uint16_t digits[5];
        int32_t n = 0;
        for (uint64_t m = magnitude; m != 0; m >>= 15) digits[n++] = static_cast<uint16_t>(m & 0x7fff);
        put_u32(key, static_cast<uint32_t>(negative ? -n : n));
        for (int32_t i = 0; i < n; ++i) {
          key.push_back(static_cast<char>(digits[i]));
          key.push_back(static_cast<char>(digits[i] >> 8));
        }
        return;
      }
      case ConstantKind::LargeInt: {
        const auto& big = value.as_large_int();
        type('l');
        // The bound is that of a signed 32-bit integer because the count is negated for negative
        // values.
        TULO_CHECK(big.digits.size() <= 0x7fffffffu, "sort-key integer length fits in u32");
        auto n = static_cast<int32_t>(big.digits.size());
        put_u32(key, static_cast<uint32_t>(big.negative ? -n : n));
        for (uint16_t d : big.digits) {
          key.push_back(static_cast<char>(d));
          key.push_back(static_cast<char>(d >> 8));
        }
        return;
      }
      case ConstantKind::Float:
        type('g');
        put_f64(key, value.as_float());
        return;
      case ConstantKind::Complex:
        type('y');
        put_f64(key, value.as_complex().real);
        put_f64(key, value.as_complex().imag);
        return;
      case ConstantKind::DistinctNan: {
        const auto& box = value.nan_box();
        type(box.is_complex ? 'y' : 'g');
        put_f64(key, box.real);
        if (box.is_complex) put_f64(key, box.imag);
        return;
      }
      case ConstantKind::Str: {
        std::string_view text = value.text();
        bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // The length is in bytes. 255 ASCII bytes still take the short form and 256 take the long
        // one; a non-ASCII text takes the long one however short it is, so "é" has the length 02
        // 00 00 00.
        if (ascii && text.size() < 256) {
          type(interned ? 'Z' : 'z');
          key.push_back(static_cast<char>(text.size()));
        } else {
          type(ascii ? (interned ? 'A' : 'a') : (interned ? 't' : 'u'));
          put_u32(key, fits_u32(text.size(), "sort-key string length fits in u32"));
        }
        key.append(text);
        return;
      }
      case ConstantKind::RawStr:
        type('u');
        put_u32(key, fits_u32(value.text().size(), "sort-key string length fits in u32"));
        key.append(value.text());
        return;
      case ConstantKind::Bytes:
        type('s');
        put_u32(key, fits_u32(value.text().size(), "sort-key bytes length fits in u32"));
        key.append(value.text());
        return;
      case ConstantKind::Tuple: {
        const ConstantVector& elements = value.elements();
        if (elements.size() <= 255) {
          type(')');
          key.push_back(static_cast<char>(elements.size()));
        } else {
          type('(');
          put_u32(key, fits_u32(elements.size(), "sort-key tuple length fits in u32"));
        }
        // Elements are not held by the caller, so with a plan each is flagged on its own sharing
        // alone, whereas set members are flagged on their first write.
        for (const ConstantValue& e : elements) build(key, e, false, refs);
        return;
      }
      case ConstantKind::FrozenSet: {
        const ConstantVector& members = value.elements();
        type('>');
        put_u32(key, fits_u32(members.size(), "sort-key frozenset length fits in u32"));
        if (members.size() < 2) {
          for (const ConstantValue& m : members) build(key, m, plan_ != nullptr, refs);
          return;
        }
        // The keys from order() serve only to sort. Each member is built again into this key,
        // because its back-references must count from the enclosing value's table and not from a
        // fresh one.
        for (const SortEntry& e : order(members)) build(key, *e.member, plan_ != nullptr, refs);
        return;
      }
      case ConstantKind::Slice:
        type(':');
        build(key, value.slice_bounds().start, false, refs);
        build(key, value.slice_bounds().stop, false, refs);
        build(key, value.slice_bounds().step, false, refs);
        return;
      case ConstantKind::Code:
        type('c');
        return;
      default:
        // build() has already returned for None, Bool and Ellipsis, so they never get this far.
        invariant_failure("sort key of a singleton constant");
    }
  }

  const MarshalPlan* plan_;
  PythonVersion target_;
};

}  // namespace

SortKey provisional_sort_key(const ConstantValue& value) {
  DumpRefTable refs;
  SortKey key;
  // The version has no effect here: target_ is read only when there is a plan.
  SortKeyBuilder(nullptr, kDefaultPythonVersion).build(key, value, false, refs);
  return key;
}

// The returned pointers refer to the elements of `members`, which must outlive them.
std::vector<const ConstantValue*> order_frozenset_members(std::span<const ConstantValue> members) {
  std::vector<const ConstantValue*> out;
  for (const SortEntry& e : SortKeyBuilder(nullptr, kDefaultPythonVersion).order(members)) out.push_back(e.member);
  return out;
}

// `target` decides whether members count as held, while the small-integer limit comes from the
// plan's own target, so the two should be the same version.
std::vector<SortEntry> order_frozenset_members_with_plan(std::span<const ConstantValue> members, PythonVersion target,
                                                         const MarshalPlan& plan) {
  return SortKeyBuilder(&plan, target).order(members);
}

}  // namespace tulo::marshal::key
