// Emission into the current unit: instructions with operands, constants and names.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <utility>

#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"
#include "compiler/codegen/texts.h"
#include "constant/folding.h"
#include "python/walk.h"
#include "source/source.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using texts::is_dotted_name_text;
using texts::is_made_name_text;
using texts::is_name_byte;
using texts::is_unicode_name_text;

void Codegen::operand_out_of_range(Opcode opcode, int64_t oparg) {
  invariant_failure(str_cat("operand ", oparg, " of ", target::opcode_name(opcode), " out of range"));
}

namespace {

// An ASCII name of two or more characters that does not start with a digit: a text an
// identifier can have that building a code object interns, whichever object of it the module's
// constants hold (a frozenset member is rebuilt when that replaces it).
bool is_ascii_identifier_text(std::string_view text) {
  if (text.size() < 2 || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) { return is_name_byte(static_cast<unsigned char>(ch)); });
}

// The code point of a one-character string up to U+00FF that is not a name character: the
// shared objects that a fresh object of the text can stand in for (interning a code object's
// constants hands back the shared one of a name character). -1 for every other text.
int fresh_capable_code_point(std::string_view text) {
  if (text.size() == 1) {
    const auto b = static_cast<unsigned char>(text[0]);
    return b < 0x80 && !is_name_byte(b) ? b : -1;
  }
  if (text.size() == 2) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 == 0xC2 || b0 == 0xC3) return ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[1]) & 0x3F);
  }
  return -1;
}

}  // namespace

void Codegen::collect_set_member_texts() {
  // Each display's own elements: a display nested in one is walked as one of its own.
  auto visit = [this](auto& self, const python::Node& node) -> void {
    check_stack();
    if (node.is<python::Set>()) return;
    if (const auto* literal = node.if_is<python::StringLiteral>()) {
      if (!literal->has_surrogates && is_ascii_identifier_text(literal->value)) {
        set_member_texts_.add(literal->value);
        mangled_set_member_texts_ = mangled_set_member_texts_ || texts::may_be_mangled_name(literal->value);
      }
      return;
    }
    python::for_each_child(node, [&](const python::Node& child) { self(self, child); });
  };
  for (const python::Set* set : module_.set_displays) {
    for (const python::Expr* element : set->elts) visit(visit, *element);
  }
}

bool Codegen::tracks_text(std::string_view text) const {
  return set_member_texts_.contains(text) || (tracks_identifier_texts_ && is_unicode_name_text(text)) ||
         (tracks_qualname_texts_ && is_dotted_name_text(text)) || (tracks_made_texts_ && is_made_name_text(text));
}

bool Codegen::may_be_interned_first(std::string_view text) const {
  return (tracks_identifier_texts_ && is_unicode_name_text(text)) || (tracks_made_texts_ && is_made_name_text(text)) ||
         (mangled_set_member_texts_ && texts::may_be_mangled_name(text) && set_member_texts_.contains(text));
}

void Codegen::note_made_text_slow(std::string_view text) {
  if (is_made_name_text(text)) start_tracking_made_texts();
}

void Codegen::start_tracking_made_texts() {
  tracks_made_texts_ = true;
  tracks_texts_ = true;
  tracks_first_interned_texts_ = true;
  const bool folds = target::folds_constants_in_flow_graph(options_.target);
  caches_name_tuple_texts_ = caches_name_tuple_texts_ || folds;
  enters_folded_constants_ = enters_folded_constants_ || folds;
  if (records_name_tuples_) return;
  // Every code object built so far is a nested code object of an open unit, one that dead
  // code dropped, or a constant of one of those; none holds a constant of a tracked text.
  auto visit = [this](auto& self, const code_object::CodeObject& code) -> void {
    check_stack();
    note_name_tuples(code);
    for (const ConstantValue& c : code.constants) {
      if (c.is(constant::ConstantKind::Code)) self(self, c.code_object());
    }
  };
  for (const auto& code : nested_code_) visit(visit, *code);
  for (const auto& code : dropped_code_) visit(visit, *code);
  records_name_tuples_ = true;
}

void Codegen::note_identifier_constant(std::string_view text) {
  if (tracks_text(text)) pending_identifiers_.push_back(text);
}

void Codegen::note_string_entries(const ConstantValue& value, StringEntry entry) {
  switch (value.kind()) {
    case constant::ConstantKind::Str: {
      const std::string_view text = value.text();
      if (!tracks_text(text)) return;
      // An identifier noted for this constant enters as one (noted in the order of the
      // constant's strings, among which they are).
      if (entry == StringEntry::Literal && next_pending_identifier_ < pending_identifiers_.size() &&
          pending_identifiers_[next_pending_identifier_] == text) {
        entry = StringEntry::Identifier;
        ++next_pending_identifier_;
      }
      note_first_entry(text, entry);
      return;
    }
    case constant::ConstantKind::Tuple:
      // A tuple equal to a name tuple made before is that tuple: none of its strings enters.
      if (!name_tuples_.empty() && holds_tracked_text(value) && is_name_tuple(value)) return;
      note_constant_tuple(value.elements());
      [[fallthrough]];
    case constant::ConstantKind::FrozenSet:
      check_stack();
      for (const ConstantValue& e : value.elements()) note_string_entries(e, entry);
      return;
    default:
      return;
  }
}

void Codegen::note_name_tuples(const code_object::CodeObject& code) {
  note_name_tuple(code.names);
  note_constant_tuple(code.constants);
  if (!code.owns_localsplus_tuple) {
    note_name_tuple(code.localsplus_names);
  } else if (!code.localsplus_names.empty()) {
    // The tuple shown is of the code object's own and never enters the cache; the one the
    // code object was built with has `.format` first.
    std::vector<uint32_t>& ids = name_ids_scratch_;
    ids.assign(1, scope::well_known::kDotFormat.raw());
    for (size_t i = 1; i < code.localsplus_names.size(); ++i) ids.push_back(code.localsplus_names[i].id().raw());
    note_name_ids(ids);
  }
}

void Codegen::note_name_tuple(std::span<const code_object::NameRef> names) {
  // Before the first constant tuple, a name tuple is only kept (its ids copied in one go).
  if (constant_tuples_.empty()) {
    name_tuples_.add(names);
    return;
  }
  if (names.empty()) return;
  std::vector<uint32_t>& ids = name_ids_scratch_;
  ids.clear();
  for (const code_object::NameRef& name : names) ids.push_back(name.id().raw());
  note_name_ids(ids);
}

void Codegen::note_name_ids(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  if (!constant_tuples_.empty()) {
    // Equal to a name tuple made before, it is that one; equal to a constant tuple, it is
    // that tuple, whose strings are the cache's.
    const bool is_constant_tuple = !name_tuples_.contains(ids) && constant_tuples_.contains(ids);
    for (const uint32_t id : ids) {
      if (id == 0) continue;
      if (id >= name_in_name_tuple_.size()) name_in_name_tuple_.resize(size_t{id} + 1, 0);
      if (name_in_name_tuple_[id]) continue;
      name_in_name_tuple_[id] = 1;
      if (!is_constant_tuple) continue;
      const std::string_view text = analysis_->interner.name(scope::NameId::from_raw(id));
      if (may_be_interned_first(text)) interned_through_name_tuples_.emplace(text);
    }
    if (is_constant_tuple && tracks_made_texts_) {
      const scope::NameInterner& interner = analysis_->interner;
      const auto made = [&](uint32_t id) { return id != 0 && is_made_name_text(interner.name(scope::NameId::from_raw(id))); };
      if (std::any_of(ids.begin(), ids.end(), made)) {
        std::vector<std::string>& texts = intern_facts_.constant_name_tuples.emplace_back();
        for (const uint32_t id : ids) texts.emplace_back(interner.name(scope::NameId::from_raw(id)));
      }
    }
  }
  name_tuples_.add_ids(ids);
}

void Codegen::note_constant_tuple(std::span<const ConstantValue> elements) {
  // Only a text that no name the parser read has, or a frozenset member's, can be one that no
  // one interned before: the parser interned every name it read and every dotted name of an
  // import.
  if (!tracks_first_interned_texts_) return;
  for (const ConstantValue& e : elements) {
    if (!e.is(constant::ConstantKind::Str)) return;
  }
  if (std::none_of(elements.begin(), elements.end(), [this](const ConstantValue& e) { return may_be_interned_first(e.text()); })) {
    return;
  }
  std::vector<uint32_t>& ids = name_ids_scratch_;
  ids.clear();
  for (const ConstantValue& e : elements) {
    scope::NameId id = analysis_->interner.lookup(e.text());
    // A text the module has not met as a name yet may be one the compiler mangles later.
    if (id == scope::kNoName && may_be_interned_first(e.text())) id = analysis_->interner.intern_str(e.text());
    if (id == scope::kNoName) return;  // no name tuple holds the text
    ids.push_back(id.raw());
  }
  if (constant_tuples_.contains(ids)) return;
  if (constant_tuples_.empty()) {
    // The names of the name tuples made so far were interned before any constant tuple.
    for (uint32_t id : name_tuples_.all_ids()) {
      if (id >= name_in_name_tuple_.size()) name_in_name_tuple_.resize(size_t{id} + 1, 0);
      name_in_name_tuple_[id] = 1;
    }
  }
  constant_tuples_.add_ids(ids);
}

void Codegen::note_first_entry(std::string_view text, StringEntry entry) {
  // Looked up by the view first: most texts were met before, and need no string made.
  if (first_string_entries_.find(text) == first_string_entries_.end()) first_string_entries_.emplace(text, entry);
}

bool Codegen::holds_tracked_text(const ConstantValue& tuple) const {
  return std::any_of(tuple.elements().begin(), tuple.elements().end(), [this](const ConstantValue& e) {
    return e.is(constant::ConstantKind::Str) && tracks_text(e.text());
  });
}

bool Codegen::is_name_tuple(const ConstantValue& tuple) const {
  // The names of a name tuple have ids: a text the module's name table lacks is in none.
  std::vector<uint32_t>& ids = name_ids_scratch_;
  ids.clear();
  for (const ConstantValue& e : tuple.elements()) {
    if (!e.is(constant::ConstantKind::Str)) return false;
    const scope::NameId id = analysis_->interner.lookup(e.text());
    if (id == scope::kNoName) return false;
    ids.push_back(id.raw());
  }
  return name_tuples_.contains(ids);
}

CompileResult<uint32_t> Codegen::add_identifier_const(ConstantValue&& value) {
  if (tracks_texts_) note_string_entries(value, StringEntry::Identifier);
  return add_const(std::move(value));
}

CompileResult<void> Codegen::addop_load_class_qualname(const Location& location) {
  const std::string& qualname = unit().qualname;
  auto [entry, added] = first_string_entries_.try_emplace(qualname, StringEntry::ClassQualname);
  if (!added && entry->second != StringEntry::ClassQualname) intern_facts_.qualnames_met_earlier.insert(qualname);
  return addop_load_const(ConstantValue::str(qualname), location);
}

void Codegen::note_built_qualname(const std::shared_ptr<code_object::CodeObject>& code, bool is_class_body) {
  const std::string& qualname = code->qualified_name;
  const bool built_before = !built_qualnames_.emplace(qualname).second;
  if (!is_class_body || qualname == code->name) return;
  // The class body's constant is the module's first constant of the text: the first class
  // body of this qualified name made it (or a literal did, see qualnames_met_earlier), and
  // it is the interned string unless that class body's code object found one interned.
  // That class body may be gone (dead code), so each class body of the name takes its answer.
  auto [fate, first] = class_qualnames_interned_earlier_.try_emplace(qualname, built_before);
  code->intern_facts.qualname_interned_earlier = fate->second;
  const auto entry = first_string_entries_.find(qualname);
  if (first && !built_before && entry != first_string_entries_.end() && entry->second == StringEntry::ClassQualname) {
    if (warned_ && !first_class_bodies_before_warning_) first_class_bodies_before_warning_ = first_class_bodies_.size();
    first_class_bodies_.emplace_back(qualname, code);
  }
}

marshal::interning::ModuleFacts Codegen::take_intern_facts() {
  marshal::interning::ModuleFacts facts = std::move(intern_facts_);
  intern_facts_ = {};
  for (size_t i = 0; i < first_class_bodies_.size(); ++i) {
    const auto& [qualname, code] = first_class_bodies_[i];
    const std::shared_ptr<const code_object::CodeObject> body = code.lock();
    if (body && !body->dropped) continue;
    facts.dropped_class_qualnames.insert(qualname);
    if (first_class_bodies_before_warning_ && i >= *first_class_bodies_before_warning_) {
      facts.dropped_after_warning.push_back(qualname);
    }
  }
  facts.dropped_code = std::move(dropped_code_);
  dropped_code_.clear();
  // The values whose first object is fresh: most modules have none, which one scan of the
  // bytes tells.
  const auto fresh_values = [](const std::array<FirstObject, 256>& firsts, std::bitset<256>& fresh) {
    if (std::memchr(firsts.data(), static_cast<int>(FirstObject::Fresh), firsts.size()) == nullptr) return;
    for (size_t i = 0; i < firsts.size(); ++i) {
      if (firsts[i] == FirstObject::Fresh) fresh.set(i);
    }
  };
  fresh_values(first_one_char_strings_, facts.fresh_one_char_strings);
  fresh_values(first_one_byte_bytes_, facts.fresh_one_byte_bytes);
  for (const auto& [text, entry] : first_string_entries_) {
    if (entry == StringEntry::Identifier) facts.canonical_strings.insert(text);
  }
  for (const std::string& text : interned_through_name_tuples_) {
    const auto entry = first_string_entries_.find(text);
    if (entry != first_string_entries_.end() && entry->second == StringEntry::Literal) {
      facts.interned_through_name_tuples.push_back(text);
    }
  }
  interned_through_name_tuples_.clear();
  facts.empty_bytes_keyed = first_empty_bytes_fresh_.value_or(false);
  return facts;
}

void Codegen::note_import_name(std::string_view module) {
  if (!tracks_qualname_texts_ || !target::interns_built_names(target())) return;
  // The parser joins `a.b.c` one name at a time and interns each join: "a.b", then "a.b.c".
  const size_t first_dot = module.find('.');
  if (first_dot == std::string_view::npos) return;
  for (size_t dot = module.find('.', first_dot + 1); dot != std::string_view::npos; dot = module.find('.', dot + 1)) {
    intern_facts_.import_dotted_names.emplace(module.substr(0, dot));
  }
  intern_facts_.import_dotted_names.emplace(module);
}

CompileResult<void> Codegen::addop_load_identifiers(ConstantValue&& value, const Location& location) {
  if (tracks_texts_) note_string_entries(value, StringEntry::Identifier);
  return addop_load_const_index(const_index(std::move(value), false), location);
}

CompileResult<void> Codegen::addop_load_mangled_name(std::string_view name, const Location& location) {
  std::string mangled = mangle(name);
  if (mangled == name) return addop_load_identifiers(ConstantValue::str(std::move(mangled)), location);
  return addop_load_const(ConstantValue::str(std::move(mangled)), location);
}

void Codegen::note_first_text(constant::ConstantKind kind, std::string_view text, bool fresh) {
  const auto note = [fresh](FirstObject& first) {
    if (first == FirstObject::Unseen) first = fresh ? FirstObject::Fresh : FirstObject::Shared;
  };
  if (kind == constant::ConstantKind::Str) {
    const int code_point = fresh_capable_code_point(text);
    if (code_point >= 0) note(first_one_char_strings_[code_point]);
  } else if (kind == constant::ConstantKind::Bytes) {
    if (text.empty()) {
      if (!first_empty_bytes_fresh_) first_empty_bytes_fresh_ = fresh;
    } else if (text.size() == 1) {
      note(first_one_byte_bytes_[static_cast<unsigned char>(text[0])]);
    }
  }
}

void Codegen::note_shared_objects(const ConstantValue& value) {
  // In the order the module's cache merges them: a container's members after it.
  switch (value.kind()) {
    case constant::ConstantKind::Str:
      note_made_text(value.text());
      note_first_text(value.kind(), value.text(), value.is_fresh());
      return;
    case constant::ConstantKind::Bytes: note_first_text(value.kind(), value.text(), value.is_fresh()); return;
    case constant::ConstantKind::Tuple:
    case constant::ConstantKind::FrozenSet:
      check_stack();
      for (const ConstantValue& element : value.elements()) note_shared_objects(element);
      return;
    default: return;
  }
}

void Codegen::note_finished_unit(const code_object::CodeObject& code) {
  // Constants the flow graph folded, then the unit's own tables. Only a string or bytes object
  // that the flow graph folded (from 3.14 on: before it, the flow graph folds no slices) can be
  // a fresh one-character string or one-byte bytes object: a folded tuple holds constants of
  // the unit, met as they were added, as were all the others.
  if (std::exchange(folded_texts_, false)) {
    for (const ConstantValue& value : code.constants) note_shared_objects(value);
  }
  if (!first_empty_bytes_fresh_ && (code.exception_table.empty() || code.line_table.empty())) {
    first_empty_bytes_fresh_ = false;
  }
}

CompileResult<void> Codegen::constants_full() { return Err(constant::ConstantTable::limit_error()); }

CompileResult<uint32_t> Codegen::constants_full_index() { return Err(constant::ConstantTable::limit_error()); }

uint32_t Codegen::const_index(ConstantValue&& value, bool fresh_percent) {
  if (fresh_percent) value.mark_fresh();
  // Only strings, bytes and the tuples and frozensets that may hold them are among the first
  // objects of their texts; the strings and those containers enter texts. (First: a text of a
  // name the compiler makes starts the tracking of texts.)
  const bool textual = value.is(constant::ConstantKind::Str) || value.is(constant::ConstantKind::Tuple) ||
                       value.is(constant::ConstantKind::FrozenSet);
  if (textual || value.is(constant::ConstantKind::Bytes)) note_shared_objects(value);
  if (tracks_texts_) {
    if (textual) note_string_entries(value, StringEntry::Literal);
    pending_identifiers_.clear();
    next_pending_identifier_ = 0;
  }
  if (caches_name_tuple_texts_ && value.is(constant::ConstantKind::Tuple)) enter_constant_tuple(value);
  return unit().consts.insert(std::move(value));
}

uint32_t Codegen::text_const_index(constant::ConstantKind kind, std::string_view text) {
  // What const_index notes of such a constant (never a fresh object).
  if (kind == constant::ConstantKind::Str) note_made_text(text);
  note_first_text(kind, text, false);
  if (tracks_texts_ && kind == constant::ConstantKind::Str && tracks_text(text)) {
    note_first_entry(text, StringEntry::Literal);
  }
  return unit().consts.insert_text(kind, text);
}

uint32_t Codegen::literal_const_index(const python::Expr& literal) {
  switch (literal.kind) {
    case python::NodeKind::StringLiteral: {
      const auto& string = literal.as<python::StringLiteral>();
      // The exact text: a lone surrogate stays a surrogate (a RawStr).
      if (string.has_surrogates) return text_const_index(constant::ConstantKind::RawStr, string.exact_value);
      return text_const_index(constant::ConstantKind::Str, string.value);
    }
    case python::NodeKind::BytesLiteral:
      return text_const_index(constant::ConstantKind::Bytes, literal.as<python::BytesLiteral>().value);
    case python::NodeKind::NumberLiteral: {
      // A machine-word integer is looked up by its value: no constant is made for one the
      // unit holds already (const_index notes nothing of a number).
      const auto& number = literal.as<python::NumberLiteral>();
      if (number.number_kind == python::NumberKind::Int && !number.is_big_int) {
        return unit().consts.insert_word(constant::ConstantKind::SmallInt, number.int_value);
      }
      return const_index(constant::number_literal_constant(number), false);
    }
    case python::NodeKind::BooleanLiteral:
      return unit().consts.insert_word(constant::ConstantKind::Bool, literal.as<python::BooleanLiteral>().value ? 1 : 0);
    case python::NodeKind::NoneLiteral: return unit().consts.insert_none();
    case python::NodeKind::EllipsisLiteral: return const_index(ConstantValue::ellipsis(), false);
    default: invariant_failure("constant of a node that is no literal");
  }
}

CompileResult<void> Codegen::addop_load_const(ConstantValue&& value, const Location& location) {
  return addop_load_const_index(const_index(std::move(value), false), location);
}

uint32_t Codegen::add_name(std::string_view name, bool mangle_name) {
  Unit& u = unit();
  if (mangle_name && scope::may_be_mangled(name, u.private_name)) [[unlikely]] {
    std::string buffer;
    return u.names.add(analysis_->interner.intern_str(mangle_private(name, scope::kNoName, buffer)));
  }
  return u.names.add(analysis_->interner.intern_str(name));
}

// The unit's name index finds a name it holds without nameop's per-name cache.
uint32_t Codegen::add_name(scope::NameId id) { return unit().names.add(id); }

void Codegen::addop_name(Opcode opcode, std::string_view name, const Location& location) {
  int64_t arg = add_name(name);
  switch (opcode) {
    case Opcode::LOAD_ATTR:
      arg <<= 1;
      break;
    case Opcode::LOAD_METHOD:
      opcode = Opcode::LOAD_ATTR;
      arg = (arg << 1) | 1;
      break;
    case Opcode::LOAD_SUPER_ATTR:
      arg = (arg << 2) | 2;
      break;
    case Opcode::LOAD_SUPER_METHOD:
      opcode = Opcode::LOAD_SUPER_ATTR;
      arg = (arg << 2) | 3;
      break;
    case Opcode::LOAD_ZERO_SUPER_ATTR:
      opcode = Opcode::LOAD_SUPER_ATTR;
      arg <<= 2;
      break;
    case Opcode::LOAD_ZERO_SUPER_METHOD:
      opcode = Opcode::LOAD_SUPER_ATTR;
      arg = (arg << 2) | 1;
      break;
    case Opcode::LOAD_GLOBAL:
      arg <<= 1;
      break;
    default:
      break;
  }
  addop_i(opcode, arg, location);
}

void Codegen::addop_load_attr(std::string_view name, const Location& location) {
  addop_name(Opcode::LOAD_ATTR, name, location);
}

}  // namespace tulo::compiler::codegen
