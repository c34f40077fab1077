// The constants of one code unit (its co_consts while it is built), with the bookkeeping that
// gives them CPython's indices and order: deduplication by key equality.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "errors/compile_error.h"
#include "constant/constant_value.h"

namespace tulo::constant {

struct ConstantTable {
  ConstantVector values;
  // Every value by its key fingerprint (ConstantValue::key_fingerprint): open addressing with
  // linear probing, a power of two at most half full. Values with equal fingerprints share a
  // probe run, so a run holds every key-equal candidate of a value. A slot is taken only when
  // it carries the table's current generation: clearing the table starts a new generation
  // rather than wiping the slots.
  struct Slot {
    uint64_t fingerprint = 0;
    uint32_t position = 0;    // the constant's index
    uint32_t generation = 0;  // the table's generation when it was taken (0: never)
  };
  std::vector<Slot> slots;
  // The slots hold deep_key_fingerprint words rather than key_fingerprint ones: set for the
  // rest of the unit once a probe has compared many values that share a value's fingerprint
  // without being key-equal to it (texts alike at both ends, code objects of one line), so
  // that a unit with thousands of them is not compared pair by pair.
  bool deep = false;
  // Where None is, once entered (it has no slot): most units load it several times (the
  // implicit `return None` at least).
  std::optional<uint32_t> none_position;

  // Back to an empty table (the slots of a large one are dropped).
  void clear();

  // What insert and insert_text return instead of an index when the table already holds
  // CPython's u32 limit of constants (its constants are then unchanged); no index reaches it.
  // A plain index rather than a result object: the code generator adds a constant for most
  // instructions it emits, and turns this into limit_error() where it reports errors.
  static constexpr uint32_t kFull = UINT32_MAX;
  // "constant count exceeds CPython's u32 limit".
  static compiler::CompileError limit_error();

  // The index of the value, moved in when no key-equal constant is present (and left alone
  // when one is): the lowest index of a key-equal constant, as a scan in order finds it; kFull
  // when the table is full.
  uint32_t insert(ConstantValue&& value);
  // The same for a text constant (Str, RawStr or Bytes; not a fresh empty bytes object) given
  // by its bytes: the constant is made only when no equal one is present.
  uint32_t insert_text(ConstantKind kind, std::string_view text);
  // The same for a Bool (`value` 0 or 1) or a SmallInt given by its value: the constant is
  // made only when no equal one is present.
  uint32_t insert_word(ConstantKind kind, uint64_t value);
  // The same for None, which most units hold (the implicit `return None` at least).
  uint32_t insert_none() { return none_position ? *none_position : insert_new_none(); }

 private:
  uint32_t insert_new_none();
  // The index of the first present constant with the fingerprint that `equals` accepts, else
  // of a new constant at the end, which `append` adds.
  // `fingerprint` is the value's word for the slots' kind of fingerprint, `deep_fingerprint()`
  // its deep word, asked for if the probe turns the table deep.
  template <typename DeepFingerprint, typename Equals, typename Append>
  uint32_t insert_lazily(uint64_t fingerprint, const DeepFingerprint& deep_fingerprint, const Equals& equals,
                         const Append& append);
  // Every slot again, by deep_key_fingerprint.
  void deepen();
  // Doubles the slots (16 at least), keeping every entry.
  void grow();
  uint32_t generation_ = 1;
};

// The frozenset constant of a set display's folded elements: members are the first
// Python-distinct values.
ConstantValue frozenset_from_values(ConstantTable& table, std::span<const ConstantValue> values);

}  // namespace tulo::constant
