#include "marshal/bookkeeping.h"

#include <algorithm>

#include "common/stack_guard.h"
#include "marshal/interning/start_up.h"
#include "common/text_filter.h"
#include "target/changes.h"

namespace tulo::marshal {

void infer_bookkeeping(code_object::CodeObject& module) {
  if (!module.module_record) module.module_record.emplace();
  module.module_record->classify_constants = true;
}

}  // namespace tulo::marshal

namespace tulo::marshal::bookkeeping {

namespace {

using code_object::CodeObject;
using constant::ConstantKind;
using constant::ConstantValue;

// The class body's own constant that holds its qualified name, if it stores one.
const ConstantValue* qualname_constant(const CodeObject& code) {
  if (code.qualified_name == code.name) return nullptr;
  for (const ConstantValue& c : code.constants) {
    if (c.is(ConstantKind::Str) && c.text() == code.qualified_name) return &c;
  }
  return nullptr;
}

// The texts that nested class bodies may ask about: their qualified names.
void collect_asked_texts(const CodeObject& code, bool is_module, TextFilter& asked) {
  check_stack();
  if (is_class_body(code, is_module) && code.qualified_name != code.name) asked.add(code.qualified_name);
  for (const ConstantValue& c : code.constants) {
    if (c.is(ConstantKind::Code)) collect_asked_texts(c.code_object(), false, asked);
  }
}

// The first string constant of each asked text in the order the compiler enters constants
// into the module-wide constant cache: a unit's constants in order, a nested unit's constants
// before the nested code object itself.
void collect_first_constants(const ConstantValue& value, const TextFilter& asked,
                             FxHashMap<std::string_view, const ConstantValue*>& first) {
  check_stack();
  switch (value.kind()) {
    case ConstantKind::Str:
      if (asked.contains(value.text())) first.try_emplace(value.text(), &value);
      return;
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet:
      for (const ConstantValue& e : value.elements()) collect_first_constants(e, asked, first);
      return;
    case ConstantKind::Code:
      for (const ConstantValue& c : value.code_object().constants) collect_first_constants(c, asked, first);
      return;
    default:
      return;
  }
}

// Each dotted name among co_names (an imported module's) and its dotted prefixes: the parser
// joins `a.b.c` one name at a time and interns "a.b" too.
void collect_dotted_names(const CodeObject& code, FxHashSet<std::string_view>& names) {
  check_stack();
  for (std::string_view name : code.names) {
    const size_t first_dot = name.find('.');
    if (first_dot == std::string_view::npos) continue;
    for (size_t dot = name.find('.', first_dot + 1); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
      names.insert(name.substr(0, dot));
    }
    names.insert(name);
  }
  for (const ConstantValue& c : code.constants) {
    if (c.is(ConstantKind::Code)) collect_dotted_names(c.code_object(), names);
  }
}

// The metadata list of the calling thread's last inference, kept for the next: a module's
// list grows to one entry per code object.
thread_local std::vector<std::string_view> spare_metadata;

}  // namespace

Inference::Inference(const CodeObject& module, PythonVersion version, const InternState& state)
    : module_(module), version_(version), state_(state), interned_metadata_(std::move(spare_metadata)) {
  interned_metadata_.clear();
  if (target::interns_code_metadata(version) && !module.file_name_is_raw)
    interned_metadata_.push_back(module.file_name.str());
}

Inference::~Inference() {
  if (interned_metadata_.capacity() <= (size_t{1} << 16)) {
    interned_metadata_.clear();
    spare_metadata = std::move(interned_metadata_);
  }
}

const FxHashMap<std::string_view, const ConstantValue*>& Inference::first_constants() {
  if (!first_built_) {
    TextFilter asked;
    collect_asked_texts(module_, true, asked);
    for (const ConstantValue& c : module_.constants) collect_first_constants(c, asked, first_);
    first_built_ = true;
  }
  return first_;
}

bool Inference::interned_before(std::string_view qualname) {
  for (; metadata_in_set_ < interned_metadata_.size(); ++metadata_in_set_) {
    interned_metadata_set_.insert(interned_metadata_[metadata_in_set_]);
  }
  if (interned_metadata_set_.contains(qualname)) return true;
  if (module_.module_record && module_.module_record->import_dotted_names.contains(qualname)) return true;
  if (!dotted_names_) collect_dotted_names(module_, dotted_names_.emplace());
  return dotted_names_->contains(qualname);
}

void Inference::finish_class_body(CodeObject& code) {
  const PythonVersion version = version_;
  const ConstantValue* own = qualname_constant(code);
  if (!own) return;
  // The class body stores co_qualname itself as a constant unless the module-wide constant
  // cache already held an equal string, which then stands in for it (or the compile
  // pipeline saw an earlier constant of it).
  const bool met_earlier = module_.module_record && module_.module_record->qualnames_met_earlier.contains(own->text());
  const bool is_qualname_object = first_constants().at(own->text()) == own && !met_earlier;
  if (target::class_qualname_may_share_constant(version)) {
    code.intern_facts.class_qualname_312 =
        is_qualname_object ? interning::ClassQualname312::SharedConstant : interning::ClassQualname312::OwnObject;
  } else if (is_qualname_object && !interning::is_initially_interned(version, code.qualified_name) &&
             !state_.interns_warning_name(version, code.qualified_name, code.intern_facts.built_after_warning) &&
             !code.intern_facts.qualname_interned_earlier && !interned_before(code.qualified_name)) {
    // Interning co_qualname makes this very object the interned one, unless an equal string
    // was interned before: at start-up, by the imports of a warning before it, by the parser
    // (the dotted name of an import, or a
    // dotted prefix of one), or as the file name or qualified name of a code object built
    // earlier (a function of the same name, also one of dead code that the flow graph
    // dropped after it was built); co_qualname is then replaced by that one and the
    // constant stays as it is. So does an earlier equal constant: co_qualname is another
    // object.
    interning::TextList& early = code.intern_facts.early_interned;
    if (std::find(early.begin(), early.end(), code.qualified_name) == early.end()) {
      early.push_back(code.qualified_name);
    }
  }
}

}  // namespace tulo::marshal::bookkeeping
