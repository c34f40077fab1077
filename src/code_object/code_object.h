// A finished code object: the CPython code-object fields of one compiled unit, and the
// bookkeeping that the marshal stage needs to write it as the interpreter would.
//
// The CPython fields come first (constant equality compares them, in this order). Behind
// them: the facts that the interning rules need (marshal/interning/facts.h), of the code
// object and (module code object only) of the module. Nested code objects are reached through
// co_consts only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "errors/compile_error.h"
#include "code_object/name_ref.h"
#include "constant/constant_value.h"
#include "marshal/interning/facts.h"

namespace tulo::code_object {

// A record that few objects carry, kept behind a pointer so that the objects without one stay
// small: used like std::optional (emplace, test, dereference), copied by value.
template <typename T>
class RareRecord {
 public:
  RareRecord() = default;
  RareRecord(const RareRecord& other) : record_(other.record_ ? std::make_unique<T>(*other.record_) : nullptr) {}
  RareRecord(RareRecord&&) noexcept = default;
  RareRecord& operator=(const RareRecord& other) {
    if (this != &other) record_ = other.record_ ? std::make_unique<T>(*other.record_) : nullptr;
    return *this;
  }
  RareRecord& operator=(RareRecord&&) noexcept = default;
  ~RareRecord() = default;

  T& emplace() {
    record_ = std::make_unique<T>();
    return *record_;
  }
  T& emplace(T&& value) {
    record_ = std::make_unique<T>(std::move(value));
    return *record_;
  }
  void reset() { record_.reset(); }
  bool has_value() const { return record_ != nullptr; }
  explicit operator bool() const { return record_ != nullptr; }
  T& operator*() { return *record_; }
  const T& operator*() const { return *record_; }
  T* operator->() { return record_.get(); }
  const T* operator->() const { return record_.get(); }

 private:
  std::unique_ptr<T> record_;
};

// A text that every code object of a module holds alike (the file name): copies share one
// string instead of each owning its own.
class SharedText {
 public:
  SharedText() = default;
  // A text converts where one is expected.
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

struct CodeObject {
  // Compared by constant equality, in this order.
  uint32_t first_line = 0;
  std::string name;
  std::string qualified_name;
  uint32_t arg_count = 0;
  uint32_t posonly_arg_count = 0;
  uint32_t kwonly_arg_count = 0;
  uint32_t stack_size = 0;
  uint32_t flags = 0;
  std::string code;  // co_code
  std::vector<constant::ConstantValue> constants;
  // Views of texts that `name_storage` keeps alive, with their ids when names_carry_ids.
  std::vector<NameRef> names;
  std::vector<NameRef> localsplus_names;
  std::string localsplus_kinds;
  // UTF-8 text, or the surrogate-preserving bytes when file_name_is_raw.
  SharedText file_name;
  std::string line_table;
  std::string exception_table;
  bool is_annotation_function = false;

  // The unit added a frozenset constant (its parent adds the flag to its own table).
  bool has_frozenset = false;

  // Marshal bookkeeping.
  bool file_name_is_raw = false;
  // The co_localsplusnames tuple is an object of this code object alone.
  bool owns_localsplus_tuple = false;
  // The ids of `names` and `localsplus_names` are those of the module's name table, which
  // name_storage keeps alive.
  bool names_carry_ids = false;
  // The constant of more than one unit (the compiler's constant cache gave this object to a
  // later unit that built an equal one): written once, then as a back-reference.
  bool shared_by_units = false;
  // Built for dead code, which the flow graph of the unit around it dropped: held by the
  // module's record alone (ModuleFacts::dropped_code), never written.
  bool dropped = false;
  // What the interning rules need of this code object, and (module code object only) of the
  // module (marshal/interning/facts.h).
  marshal::interning::CodeFacts intern_facts;
  RareRecord<marshal::interning::ModuleFacts> module_record;

  // Keeps the texts of `names` and `localsplus_names` alive: the module's name table, which
  // the compile pipeline shares with every code object, or texts of the object's own.
  std::shared_ptr<const void> name_storage;
  // Copies of `texts` that the code object keeps alive (added to name_storage), as views: for
  // code objects whose names live nowhere else (read from a file, made by tools and tests).
  std::vector<NameRef> keep_names(std::vector<std::string> texts);
  std::vector<NameRef> keep_names(const std::vector<std::string_view>& texts) {
    return keep_names(std::vector<std::string>(texts.begin(), texts.end()));
  }
  std::vector<NameRef> keep_names(const std::vector<NameRef>& names) {
    return keep_names(std::vector<std::string>(names.begin(), names.end()));
  }

  // Checks the fields that CPython stores in fixed-width fields and the consistency of the
  // local-variable metadata: an Internal error "invalid code object `{qualname}`: {detail}".
  compiler::CompileResult<void> validate() const;
};

// Unary minus of a numeric constant (see constant::negate_constant).
using constant::negate_constant;

}  // namespace tulo::code_object
