#include "compiler/scope/symbol_table.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/invariant.h"
#include "compiler/scope/mangling.h"
#include "python/walk.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

namespace {

constexpr std::string_view kMaxDepthMessage = "maximum recursion depth exceeded during compilation";

}  // namespace

uint32_t future_flags_of(const Module& module) {
  uint32_t flags = 0;
  for (const Stmt* s : module.body) {
    const ImportFrom* from = s->if_is<ImportFrom>();
    if (from == nullptr || from->level != 0 || !from->module.present() || from->module.text != "__future__") {
      continue;
    }
    for (const Alias* alias : from->names) {
      if (alias->name.text == "annotations") flags |= kFutureAnnotations;
      if (alias->name.text == "barry_as_FLUFL") flags |= kFutureBarryAsBdfl;
    }
  }
  return flags;
}

BlockId SymbolTable::find(const Node* node, BlockRole role) const {
  auto it = by_node_.find(NodeRole{node->node_id, role});
  return it == by_node_.end() ? kNoBlock : it->second;
}

NameId SymbolTable::mangle(const Block& block, NameId name, NameInterner& interner) const {
  if (block.private_name.empty()) return name;
  if (block.mangled_names && !block.mangled_names->contains(name)) return name;
  std::optional<std::string> m = mangle_private_name(interner.name(name), block.private_name);
  return m ? interner.intern_str(*m) : name;
}

// ---------------------------------------------------------------------------------------------
// Pass 1: the blocks and the flags of every name, in the order CPython's symbol table visits
// the tree.

class SymbolTableBuilder {
 public:
  SymbolTableBuilder(SymbolTable& table, NameInterner& interner) : t_(table), interner_(interner) {}

  void build(const Module& module) {
    t_.future_flags_ = future_flags_of(module);
    future_annotations_ = (t_.future_flags_ & kFutureAnnotations) != 0;
    enter_block(interner_.intern_str("top"), BlockKind::Module, BlockRole::Module, &module);
    visit_body(module.body);
    if (v314()) finish_annotation_owner(cur());
    exit_block();
  }

  std::optional<CompileError> error;

 private:
  bool v313() const { return at_least(t_.version_, PythonVersion::Py313); }
  bool v314() const { return at_least(t_.version_, PythonVersion::Py314); }

  Block& cur() { return t_.block(stack_.back()); }
  BlockId cur_id() const { return stack_.back(); }
  Block& blk(BlockId id) { return t_.block(id); }

  NameId id_of(std::string_view text) { return interner_.intern_str(text); }

  // ---- blocks ----

  BlockId enter_block(NameId name, BlockKind kind, BlockRole role, const Node* node) {
    BlockId id = BlockId::from_position(t_.blocks_.size());
    TULO_CHECK(id != kNoBlock, "too many scopes");
    t_.blocks_.emplace_back();
    Block& b = t_.blocks_.back();
    b.kind = kind;
    b.role = role;
    b.node = node;
    b.name = name;
    b.private_name = private_name_;
    if (!stack_.empty()) {
      Block& prev = cur();
      b.parent = stack_.back();
      b.nested = prev.nested || prev.function_like();
      b.method = prev.kind == BlockKind::Class && kind == BlockKind::Function;
      b.comp_iter_expr = prev.comp_iter_expr;
      if (prev.mangled_names && kind != BlockKind::Class) b.mangled_names = prev.mangled_names;
    }
    t_.by_node_[SymbolTable::NodeRole{node->node_id, role}] = id;
    BlockId parent = b.parent;
    stack_.push_back(id);
    // Under `from __future__ import annotations` annotation scopes become strings: their
    // blocks are walked but take no part in the analysis.
    bool orphan = future_annotations_ && kind == BlockKind::Annotation;
    if (parent != kNoBlock && !orphan) blk(parent).children.push_back(id);
    return id;
  }

  void enter_existing_block(BlockId id) {
    Block& b = blk(id);
    if (!stack_.empty()) b.comp_iter_expr = cur().comp_iter_expr;
    stack_.push_back(id);
  }

  void exit_block() { stack_.pop_back(); }

  // ---- names ----

  NameId mangled(NameId plain) {
    Block& b = cur();
    if (private_name_.empty()) return plain;
    if (b.mangled_names && !b.mangled_names->contains(plain)) return plain;
    std::optional<std::string> m = mangle_private_name(interner_.name(plain), private_name_);
    return m ? interner_.intern_str(*m) : plain;
  }

  void add_def(NameId plain, uint32_t flag) {
    if ((flag & kDefTypeParam) && cur().mangled_names) cur().mangled_names->insert(plain);
    add_def_helper(plain, flag, cur_id());
  }

  void add_def(std::string_view text, uint32_t flag) { add_def(id_of(text), flag); }

  void add_def_helper(NameId plain, uint32_t flag, BlockId target) {
    NameId name = mangled(plain);
    Block& b = blk(target);
    if (name != plain && b.mangling_set.insert(uint64_t{plain.raw()} << 32 | name.raw()).second) {
      b.manglings.emplace_back(plain, name);
    }
    auto it = b.symbols.find(name);
    uint32_t val = flag;
    if (it != b.symbols.end()) val |= it->second.flags;
    if (b.comp_iter_target) val |= kDefCompIter;
    if (it != b.symbols.end()) {
      it.value().flags = val;
    } else {
      b.symbols.emplace(name, Symbol{val, SymbolScope::None});
    }
    if (flag & kDefParam) {
      b.params.push_back(name);
    } else if (flag & kDefGlobal) {
      // A global declaration anywhere marks the name in the module's own table too.
      Block& top = blk(kModuleBlock);
      auto g = top.symbols.find(name);
      if (g != top.symbols.end()) {
        g.value().flags |= flag;
      } else {
        top.symbols.emplace(name, Symbol{flag, SymbolScope::None});
      }
    }
  }

  uint32_t lookup_in(BlockId block, NameId plain) {
    const Symbol* s = blk(block).find(mangled(plain));
    return s == nullptr ? 0 : s->flags;
  }

  // ---- depth guard ----

  struct DepthGuard {
    SymbolTableBuilder& b;
    bool ok;
    DepthGuard(SymbolTableBuilder& builder, TextRange range) : b(builder) {
      ok = ++b.depth_ <= kMaxNestingDepth && !b.error;
      if (!ok && !b.error) b.error = CompileError::invalid_syntax(kMaxDepthMessage, range);
    }
    ~DepthGuard() { --b.depth_; }
  };

  // ---- children ----

  // Statements, expressions and patterns go to their visits; the records between them
  // (clauses, items, cases, arguments, string parts, ...) hand on their own children, except
  // for the two that bind names.
  void visit_node(const Node& n) {
    if (is_expr_kind(n.kind)) return visit_expr(static_cast<const Expr&>(n));
    if (is_stmt_kind(n.kind)) return visit_stmt(static_cast<const Stmt&>(n));
    if (is_pattern_kind(n.kind)) return visit_pattern(static_cast<const Pattern&>(n));
    switch (n.kind) {
      case NodeKind::ExceptHandler: {
        // The name is bound after the type is evaluated and before the body.
        const auto& h = n.as<ExceptHandler>();
        if (h.type) visit_expr(*h.type);
        if (h.name.present()) add_def(h.name.text, kDefLocal);
        visit_conditional_body(h.body);
        return;
      }
      case NodeKind::Alias:
        visit_alias(n.as<Alias>());
        return;
      default:
        visit_children(n);
        return;
    }
  }

  // The children of a node that needs nothing of its own, in the symbol table's order. Every
  // body met this way belongs to a compound statement (a loop, branch, `with`, `try` or
  // `case`): it runs conditionally.
  void visit_children(const Node& n) {
    struct Visit {
      SymbolTableBuilder& b;
      void operator()(const Node& child) { b.visit_node(child); }
      void operator()(const StmtList& body) { b.visit_conditional_body(body); }
    };
    for_each_child<ChildOrder::Symbols>(n, Visit{*this});
  }

  // ---- statements ----

  void visit_body(const StmtList& body) {
    for (const Stmt* s : body) visit_stmt(*s);
  }

  void visit_conditional_body(const StmtList& body) {
    Block& b = cur();
    bool saved = b.in_conditional_block;
    b.in_conditional_block = true;
    visit_body(body);
    cur().in_conditional_block = saved;
  }

  void visit_defaults(const Parameters* p) {
    if (p == nullptr) return;
    for (const ParameterWithDefault* a : p->posonlyargs) {
      if (a->default_value) visit_expr(*a->default_value);
    }
    for (const ParameterWithDefault* a : p->args) {
      if (a->default_value) visit_expr(*a->default_value);
    }
  }

  void visit_kw_defaults(const Parameters* p) {
    if (p == nullptr) return;
    for (const ParameterWithDefault* a : p->kwonlyargs) {
      if (a->default_value) visit_expr(*a->default_value);
    }
  }

  static bool has_defaults(const Parameters* p) {
    if (p == nullptr) return false;
    for (const ParameterWithDefault* a : p->posonlyargs) {
      if (a->default_value) return true;
    }
    for (const ParameterWithDefault* a : p->args) {
      if (a->default_value) return true;
    }
    return false;
  }

  static bool has_kw_defaults(const Parameters* p) {
    if (p == nullptr) return false;
    for (const ParameterWithDefault* a : p->kwonlyargs) {
      if (a->default_value) return true;
    }
    return false;
  }

  void visit_params(const Parameters* p) {
    Block& b = cur();
    if (p == nullptr) return;
    for (const ParameterWithDefault* a : p->posonlyargs) add_def(a->parameter->name.text, kDefParam);
    for (const ParameterWithDefault* a : p->args) add_def(a->parameter->name.text, kDefParam);
    for (const ParameterWithDefault* a : p->kwonlyargs) add_def(a->parameter->name.text, kDefParam);
    if (p->vararg) {
      add_def(p->vararg->name.text, kDefParam);
      cur().varargs = true;
    }
    if (p->kwarg) {
      add_def(p->kwarg->name.text, kDefParam);
      cur().varkeywords = true;
    }
    Block& c = cur();
    c.posonlyargcount = p->posonlyargs.size();
    c.argcount = p->posonlyargs.size() + p->args.size();
    c.kwonlyargcount = p->kwonlyargs.size();
    (void)b;
  }

  void visit_arg_annotations(const NodeList<ParameterWithDefault*>& args) {
    for (const ParameterWithDefault* a : args) {
      if (a->parameter->annotation) visit_expr(*a->parameter->annotation);
    }
  }

  static bool has_any_annotation(const Parameters* p, const Expr* returns) {
    if (returns) return true;
    if (p == nullptr) return false;
    for (auto* list : {&p->posonlyargs, &p->args, &p->kwonlyargs}) {
      for (const ParameterWithDefault* a : *list) {
        if (a->parameter->annotation) return true;
      }
    }
    return (p->vararg && p->vararg->annotation) || (p->kwarg && p->kwarg->annotation);
  }

  // The annotations of a function's parameters and return value, evaluated where the
  // function is defined (3.12, 3.13) or in the function's `__annotate__` scope (3.14+).
  void visit_annotations(const FunctionDef& def, BlockId function_block) {
    const Parameters* p = def.parameters;
    if (v314()) {
      bool in_class = cur().can_see_class_scope;
      bool class_block = cur().kind == BlockKind::Class;
      BlockId ann = enter_block(well_known::kAnnotate, BlockKind::Annotation, BlockRole::Annotations, &def);
      blk(function_block).annotation_block = ann;
      add_format_parameter();
      if (in_class || class_block) {
        cur().can_see_class_scope = true;
        add_def(well_known::kClassDict, kUse);
      }
      if (p) {
        visit_arg_annotations(p->posonlyargs);
        visit_arg_annotations(p->args);
        if (p->vararg && p->vararg->annotation) visit_expr(*p->vararg->annotation);
        if (p->kwarg && p->kwarg->annotation) visit_expr(*p->kwarg->annotation);
        visit_arg_annotations(p->kwonlyargs);
      }
      if (def.returns) visit_expr(*def.returns);
      blk(ann).has_annotations = has_any_annotation(p, def.returns);
      exit_block();
      return;
    }
    bool placeholder = future_annotations_;
    if (placeholder) {
      enter_block(id_of("_annotation"), BlockKind::Annotation, BlockRole::Annotations, &def);
    }
    if (p) {
      visit_arg_annotations(p->posonlyargs);
      visit_arg_annotations(p->args);
      if (p->vararg && p->vararg->annotation) visit_expr(*p->vararg->annotation);
      if (p->kwarg && p->kwarg->annotation) visit_expr(*p->kwarg->annotation);
      visit_arg_annotations(p->kwonlyargs);
    }
    if (placeholder) exit_block();
    if (def.returns) visit_annotation(*def.returns);
  }

  // `__annotate__(format, /)`.
  void add_format_parameter() {
    add_def(well_known::kDotFormat, kDefParam);
    cur().argcount = 1;
    cur().posonlyargcount = 1;
  }

  // One annotation of an annotated assignment (or a return annotation before 3.14).
  void visit_annotation(const Expr& annotation) {
    if (!v314()) {
      if (future_annotations_) {
        enter_block(id_of("_annotation"), BlockKind::Annotation, BlockRole::Annotations, &annotation);
        visit_expr(annotation);
        exit_block();
      } else {
        visit_expr(annotation);
      }
      return;
    }
    Block& owner = cur();
    bool unevaluated = owner.kind == BlockKind::Function;
    if (((owner.kind == BlockKind::Class && owner.in_conditional_block) || owner.kind == BlockKind::Module) &&
        !owner.has_conditional_annotations) {
      owner.has_conditional_annotations = true;
      add_def(well_known::kConditionalAnnotations, kUse);
    }
    BlockId owner_id = cur_id();
    if (blk(owner_id).annotation_block == kNoBlock) {
      BlockKind owner_kind = blk(owner_id).kind;
      BlockId ann = enter_block(well_known::kAnnotate, BlockKind::Annotation, BlockRole::Annotations,
                                blk(owner_id).node);
      blk(owner_id).annotation_block = ann;
      add_format_parameter();
      if (owner_kind == BlockKind::Class && !future_annotations_) {
        cur().can_see_class_scope = true;
        add_def(well_known::kClassDict, kUse);
      }
    } else {
      enter_existing_block(blk(owner_id).annotation_block);
    }
    if (unevaluated) cur().in_unevaluated_annotation = true;
    visit_expr(annotation);
    if (unevaluated) cur().in_unevaluated_annotation = false;
    exit_block();
  }

  // 3.14+: what a module or class body's annotation scope needs once the body is done.
  void finish_annotation_owner(Block& owner) {
    if (owner.annotation_block == kNoBlock) return;
    if (owner.has_conditional_annotations) {
      BlockId ann = owner.annotation_block;
      enter_existing_block(ann);
      add_def(well_known::kConditionalAnnotations, kUse);
      exit_block();
    }
  }

  void enter_type_param_block(NameId name, const Node* key, bool defaults, bool kwdefaults, bool is_class) {
    bool class_scope = cur().kind == BlockKind::Class;
    enter_block(name, BlockKind::TypeParameters, BlockRole::TypeParameters, key);
    if (class_scope) {
      cur().can_see_class_scope = true;
      add_def(well_known::kClassDict, kUse);
    }
    if (is_class) {
      add_def(well_known::kDotTypeParams, kDefLocal);
      add_def(well_known::kDotTypeParams, kUse);
      add_def(well_known::kDotGenericBase, kDefLocal);
      add_def(well_known::kDotGenericBase, kUse);
    }
    if (defaults) add_def(well_known::kDotDefaults, kDefParam);
    if (kwdefaults) add_def(well_known::kDotKwdefaults, kDefParam);
  }

  void visit_type_param_expr(const Expr* e, NameId name, const TypeParam& tp, BlockRole role) {
    if (e == nullptr) return;
    bool in_class = cur().can_see_class_scope;
    enter_block(name, BlockKind::TypeVariable, role, &tp);
    if (v314()) add_format_parameter();
    cur().can_see_class_scope = in_class;
    if (in_class) add_def(well_known::kClassDict, kUse);
    visit_expr(*e);
    exit_block();
  }

  void visit_type_params(const TypeParams& tps) {
    for (const TypeParam* tp : tps.items) {
      NameId name = id_of(tp->name.text);
      add_def(name, kDefTypeParam | kDefLocal);
      if (tp->is<TypeVar>()) visit_type_param_expr(tp->bound, name, *tp, BlockRole::TypeVariableBound);
      if (v313()) visit_type_param_expr(tp->default_value, name, *tp, BlockRole::TypeVariableDefault);
    }
  }

  void visit_stmt(const Stmt& s) {
    DepthGuard guard(*this, s.range);
    if (!guard.ok) return;
    switch (s.kind) {
      case NodeKind::FunctionDef: {
        const auto& n = s.as<FunctionDef>();
        add_def(n.name.text, kDefLocal);
        visit_defaults(n.parameters);
        visit_kw_defaults(n.parameters);
        for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
        if (n.type_params) {
          // The parser always gives a function a (possibly empty) list of defaults, so the
          // scope always has ".defaults"; its argument count says what is really passed.
          bool defaults = has_defaults(n.parameters);
          bool kwdefaults = has_kw_defaults(n.parameters);
          enter_type_param_block(id_of(n.name.text), &n, true, kwdefaults, false);
          cur().argcount = (defaults ? 1 : 0) + (kwdefaults ? 1 : 0);
          visit_type_params(*n.type_params);
        }
        // The function's block is made before its annotations are visited (so that 3.14+
        // can link the two) but is entered after them.
        BlockId fn = create_detached_function(n);
        visit_annotations(n, fn);
        attach_and_enter(fn);
        if (n.is_async) cur().coroutine = true;
        visit_params(n.parameters);
        visit_body(n.body);
        exit_block();
        if (n.type_params) exit_block();
        return;
      }
      case NodeKind::ClassDef: {
        const auto& n = s.as<ClassDef>();
        add_def(n.name.text, kDefLocal);
        for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
        std::string_view saved_private = private_name_;
        if (n.type_params) {
          enter_type_param_block(id_of(n.name.text), &n, false, false, true);
          private_name_ = n.name.text;
          cur().private_name = private_name_;
          cur().mangled_names = std::make_shared<FxHashSet<NameId>>();
          visit_type_params(*n.type_params);
        }
        if (n.arguments) {
          for (const Expr* base : n.arguments->args) visit_expr(*base);
          for (const Keyword* k : n.arguments->keywords) visit_expr(*k->value);
        }
        private_name_ = n.name.text;
        enter_block(id_of(n.name.text), BlockKind::Class, BlockRole::Class, &n);
        if (n.type_params) {
          add_def(well_known::kTypeParams, kDefLocal);
          add_def(well_known::kDotTypeParams, kUse);
        }
        visit_body(n.body);
        if (v314()) finish_annotation_owner(cur());
        exit_block();
        if (n.type_params) exit_block();
        private_name_ = saved_private;
        return;
      }
      case NodeKind::TypeAlias: {
        const auto& n = s.as<TypeAlias>();
        visit_expr(*n.name);
        NameId name = id_of(n.name->as<Name>().id);
        bool in_class = cur().kind == BlockKind::Class;
        if (n.type_params) {
          enter_type_param_block(name, &n, false, false, false);
          visit_type_params(*n.type_params);
        }
        enter_block(name, BlockKind::TypeAlias, BlockRole::TypeAliasValue, &n);
        if (v314()) add_format_parameter();
        cur().can_see_class_scope = in_class;
        if (in_class) add_def(well_known::kClassDict, kUse);
        visit_expr(*n.value);
        exit_block();
        if (n.type_params) exit_block();
        return;
      }
      case NodeKind::AnnAssign: {
        const auto& n = s.as<AnnAssign>();
        cur().has_annotated_assignment = true;
        if (n.simple && n.target->is<Name>()) cur().has_simple_annotated_assignment = true;
        if (const Name* target = n.target->if_is<Name>()) {
          if (n.simple) {
            add_def(target->id, kDefAnnot | kDefLocal);
          } else if (n.value) {
            add_def(target->id, kDefLocal);
          }
        } else {
          visit_expr(*n.target);
        }
        BlockId owner = cur_id();
        visit_annotation(*n.annotation);
        if (v314() && n.simple && n.target->is<Name>() && blk(owner).annotation_block != kNoBlock &&
            (blk(owner).kind == BlockKind::Module || blk(owner).kind == BlockKind::Class)) {
          blk(blk(owner).annotation_block).has_annotations = true;
        }
        if (n.value) visit_expr(*n.value);
        return;
      }
      case NodeKind::Global:
        for (const Identifier& name : s.as<Global>().names) add_def(name.text, kDefGlobal);
        return;
      case NodeKind::Nonlocal:
        for (const Identifier& name : s.as<Nonlocal>().names) add_def(name.text, kDefNonlocal);
        return;
      default:
        visit_children(s);
        return;
    }
  }

  // The block of a `def`, made as a child of the current block but not entered yet.
  BlockId create_detached_function(const FunctionDef& n) {
    BlockId id = enter_block(id_of(n.name.text), BlockKind::Function, BlockRole::Function, &n);
    stack_.pop_back();
    // Children are listed when the block is entered (after the annotations' block).
    Block& parent = cur();
    parent.children.pop_back();
    return id;
  }

  void attach_and_enter(BlockId id) {
    cur().children.push_back(id);
    stack_.push_back(id);
  }

  void visit_alias(const Alias& a) {
    std::string_view name = a.asname.present() ? a.asname.text : a.name.text;
    if (name == "*") return;
    size_t dot = name.find('.');
    std::string_view store = dot == std::string_view::npos ? name : name.substr(0, dot);
    add_def(store, kDefImport);
  }

  // ---- patterns ----

  void visit_pattern(const Pattern& p) {
    DepthGuard guard(*this, p.range);
    if (!guard.ok) return;
    switch (p.kind) {
      case NodeKind::MatchStar: {
        const auto& n = p.as<MatchStar>();
        if (n.name.present()) add_def(n.name.text, kDefLocal);
        return;
      }
      case NodeKind::MatchMapping: {
        const auto& n = p.as<MatchMapping>();
        visit_children(p);
        if (n.rest.present()) add_def(n.rest.text, kDefLocal);
        return;
      }
      case NodeKind::MatchAs: {
        const auto& n = p.as<MatchAs>();
        visit_children(p);
        if (n.name.present()) add_def(n.name.text, kDefLocal);
        return;
      }
      default:
        visit_children(p);
        return;
    }
  }

  // ---- expressions ----

  void visit_exprs(const ExprList& list) {
    for (const Expr* e : list) visit_expr(*e);
  }

  void visit_comprehension_clause(const Comprehension& c) {
    cur().comp_iter_target = true;
    visit_expr(*c.target);
    cur().comp_iter_target = false;
    cur().comp_iter_expr++;
    visit_expr(*c.iter);
    cur().comp_iter_expr--;
    visit_exprs(c.ifs);
    if (c.is_async) cur().coroutine = true;
  }

  void handle_comprehension(const Expr& e, ComprehensionKind kind, std::string_view name,
                            const NodeList<Comprehension*>& generators, const Expr* elt,
                            const Expr* value) {
    if (generators.empty()) return;
    const Comprehension& outermost = *generators[0];
    cur().comp_iter_expr++;
    visit_expr(*outermost.iter);
    cur().comp_iter_expr--;
    enter_block(id_of(name), BlockKind::Function, BlockRole::Comprehension, &e);
    Block& b = cur();
    b.comprehension = kind;
    if (outermost.is_async) b.coroutine = true;
    add_def(well_known::kDotZero, kDefParam);
    cur().argcount = 1;
    cur().comp_iter_target = true;
    visit_expr(*outermost.target);
    cur().comp_iter_target = false;
    visit_exprs(outermost.ifs);
    for (uint32_t i = 1; i < generators.size(); ++i) visit_comprehension_clause(*generators[i]);
    if (value) visit_expr(*value);
    if (elt) visit_expr(*elt);
    bool is_generator = kind == ComprehensionKind::Generator;
    cur().generator = is_generator;
    bool is_async = cur().coroutine && !is_generator;
    exit_block();
    if (is_async) cur().coroutine = true;
  }

  void handle_namedexpr(const NamedExpr& e) {
    if (cur().comprehension != ComprehensionKind::None) extend_namedexpr_scope(*e.target);
    visit_expr(*e.value);
    visit_expr(*e.target);
  }

  void extend_namedexpr_scope(const Expr& target) {
    const Name* name = target.if_is<Name>();
    if (name == nullptr) return;
    NameId plain = id_of(name->id);
    for (size_t i = stack_.size(); i-- > 0;) {
      BlockId id = stack_[i];
      Block& b = blk(id);
      if (b.comprehension != ComprehensionKind::None) continue;
      if (b.kind == BlockKind::Function) {
        uint32_t in_scope = lookup_in(id, plain);
        add_def(plain, (in_scope & kDefGlobal) ? kDefGlobal : kDefNonlocal);
        add_def_helper(plain, kDefLocal, id);
        return;
      }
      if (b.kind == BlockKind::Module) {
        add_def(plain, kDefGlobal);
        add_def_helper(plain, kDefGlobal, id);
        return;
      }
      // Class bodies and annotation scopes reject the expression (syntax validation).
      return;
    }
  }

  void visit_expr(const Expr& e) {
    DepthGuard guard(*this, e.range);
    if (!guard.ok) return;
    switch (e.kind) {
      case NodeKind::NamedExpr:
        handle_namedexpr(e.as<NamedExpr>());
        return;
      case NodeKind::Lambda: {
        const auto& n = e.as<Lambda>();
        visit_defaults(n.parameters);
        visit_kw_defaults(n.parameters);
        enter_block(id_of("<lambda>"), BlockKind::Function, BlockRole::Lambda, &n);
        visit_params(n.parameters);
        visit_expr(*n.body);
        exit_block();
        return;
      }
      case NodeKind::GeneratorExp: {
        const auto& n = e.as<GeneratorExp>();
        handle_comprehension(e, ComprehensionKind::Generator, "<genexpr>", n.generators, n.elt, nullptr);
        return;
      }
      case NodeKind::ListComp: {
        const auto& n = e.as<ListComp>();
        handle_comprehension(e, ComprehensionKind::List, "<listcomp>", n.generators, n.elt, nullptr);
        return;
      }
      case NodeKind::SetComp: {
        const auto& n = e.as<SetComp>();
        handle_comprehension(e, ComprehensionKind::Set, "<setcomp>", n.generators, n.elt, nullptr);
        return;
      }
      case NodeKind::DictComp: {
        const auto& n = e.as<DictComp>();
        handle_comprehension(e, ComprehensionKind::Dict, "<dictcomp>", n.generators, n.key, n.value);
        return;
      }
      case NodeKind::Yield: {
        const auto& n = e.as<Yield>();
        t_.yield_offsets_.push_back(e.range.start);
        if (n.value) visit_expr(*n.value);
        cur().generator = true;
        return;
      }
      case NodeKind::YieldFrom:
        t_.yield_offsets_.push_back(e.range.start);
        visit_expr(*e.as<YieldFrom>().value);
        cur().generator = true;
        return;
      case NodeKind::Await:
        visit_expr(*e.as<Await>().value);
        cur().coroutine = true;
        return;
      case NodeKind::Name: {
        const auto& n = e.as<Name>();
        if (cur().in_unevaluated_annotation) return;
        add_def(n.id, n.ctx == ExprContext::Load ? kUse : kDefLocal);
        if (n.ctx == ExprContext::Load && cur().function_like() && n.id == "super") {
          add_def(well_known::kClass, kUse);
        }
        return;
      }
      default:
        visit_children(e);
        return;
    }
  }

  SymbolTable& t_;
  NameInterner& interner_;
  std::vector<BlockId> stack_;
  std::string_view private_name_;
  bool future_annotations_ = false;
  uint32_t depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Pass 2: the scope of every name, free variables, cells, comprehension inlining.

class SymbolTableAnalyzer {
 public:
  SymbolTableAnalyzer(SymbolTable& table) : t_(table) {}

  void analyze() {
    NameIdSet free;
    NameIdSet global;
    NameIdSet type_params;
    analyze_block(kModuleBlock, nullptr, free, global, type_params, kNoBlock);
  }

 private:
  using Scopes = FxHashMap<NameId, SymbolScope>;

  Block& blk(BlockId id) { return t_.block(id); }

  void analyze_name(Block& b, Scopes& scopes, NameId name, uint32_t flags, NameIdSet* bound,
                    NameIdSet& local, NameIdSet& free, NameIdSet& global, NameIdSet& type_params,
                    BlockId class_entry) {
    if (flags & kDefGlobal) {
      scopes[name] = SymbolScope::GlobalExplicit;
      global.insert(name);
      if (bound) bound->erase(name);
      return;
    }
    if (flags & kDefNonlocal) {
      // (A missing binding is a syntax error reported before analysis.)
      scopes[name] = SymbolScope::Free;
      free.insert(name);
      return;
    }
    if (flags & kDefBound) {
      scopes[name] = SymbolScope::Local;
      local.insert(name);
      global.erase(name);
      if (flags & kDefTypeParam) {
        type_params.insert(name);
      } else {
        type_params.erase(name);
      }
      return;
    }
    if (class_entry != kNoBlock) {
      const Symbol* cs = blk(class_entry).find(name);
      uint32_t class_flags = cs == nullptr ? 0 : cs->flags;
      if (class_flags & kDefGlobal) {
        scopes[name] = SymbolScope::GlobalExplicit;
        return;
      }
      if ((class_flags & kDefBound) && !(class_flags & kDefNonlocal)) {
        scopes[name] = SymbolScope::GlobalImplicit;
        return;
      }
    }
    if (bound && bound->contains(name)) {
      scopes[name] = SymbolScope::Free;
      free.insert(name);
      return;
    }
    scopes[name] = SymbolScope::GlobalImplicit;
    (void)b;
  }

  bool is_class_implicit_cell(NameId name) const {
    if (name == well_known::kClass) return true;
    if (name == well_known::kClassDict) return at_least(t_.version_, PythonVersion::Py313);
    return name == well_known::kConditionalAnnotations && at_least(t_.version_, PythonVersion::Py314);
  }

  // The names free in some child of a comprehension (computed once per comprehension).
  NameIdSet free_in_children(BlockId comp) {
    NameIdSet out;
    for (BlockId child : blk(comp).children) {
      for (const auto& [name, sym] : blk(child).symbols) {
        if (sym.scope == SymbolScope::Free) out.insert(name);
      }
    }
    return out;
  }

  void inline_comprehension(BlockId outer_id, BlockId comp_id, Scopes& scopes, NameIdSet& comp_free,
                            NameIdSet& inlined_cells) {
    Block& outer = blk(outer_id);
    std::vector<NameId> removed_implicit_cells;
    std::optional<NameIdSet> child_free;
    for (auto it = blk(comp_id).symbols.begin(); it != blk(comp_id).symbols.end(); ++it) {
      NameId name = it->first;
      uint32_t comp_flags = it->second.flags;
      if (comp_flags & kDefParam) continue;
      SymbolScope scope = it->second.scope;
      if (scope == SymbolScope::Cell || (comp_flags & kDefCompCell)) inlined_cells.insert(name);
      const Symbol* existing = outer.find(name);
      // A class's implicit cells (`__class__`, from 3.13 `__classdict__`, from 3.14
      // `__conditional_annotations__`) read inside an inlined comprehension are global names.
      // From 3.14 one that a function nested in the comprehension reads stays free on the way
      // out, so that the class makes its cell.
      if (scope == SymbolScope::Free && outer.kind == BlockKind::Class && is_class_implicit_cell(name)) {
        scope = SymbolScope::GlobalImplicit;
        bool nested_reads = false;
        if (at_least(t_.version_, PythonVersion::Py314)) {
          if (!child_free) child_free = free_in_children(comp_id);
          nested_reads = child_free->contains(name);
        }
        if (!nested_reads) comp_free.erase(name);
        removed_implicit_cells.push_back(name);
      }
      if (existing == nullptr) {
        outer.symbols.emplace(name, Symbol{comp_flags, SymbolScope::None});
        outer.inlined_names.insert(name);
        scopes[name] = scope;
      } else if ((existing->flags & kDefBound) && outer.kind != BlockKind::Class) {
        if (!child_free) child_free = free_in_children(comp_id);
        if (!child_free->contains(name)) comp_free.erase(name);
      }
    }
    for (NameId name : removed_implicit_cells) blk(comp_id).symbols.erase(name);
  }

  void analyze_cells(Scopes& scopes, NameIdSet& free, const NameIdSet& inlined_cells) {
    for (auto it = scopes.begin(); it != scopes.end(); ++it) {
      if (it->second != SymbolScope::Local) continue;
      NameId name = it->first;
      if (!free.contains(name) && !inlined_cells.contains(name)) continue;
      it.value() = SymbolScope::Cell;
      free.erase(name);
    }
  }

  void drop_class_free(Block& b, NameIdSet& free) {
    if (free.erase(well_known::kClass)) b.needs_class_closure = true;
    if (free.erase(well_known::kClassDict)) b.needs_classdict = true;
    if (free.erase(well_known::kConditionalAnnotations)) b.conditional_annotations_cell = true;
  }

  void update_symbols(Block& b, Scopes& scopes, const NameIdSet* bound, const NameIdSet& free,
                      const NameIdSet& inlined_cells, bool classflag) {
    for (auto it = b.symbols.begin(); it != b.symbols.end(); ++it) {
      uint32_t flags = it->second.flags;
      if (inlined_cells.contains(it->first)) flags |= kDefCompCell;
      auto s = scopes.find(it->first);
      it.value().flags = flags;
      it.value().scope = s == scopes.end() ? SymbolScope::None : s->second;
    }
    // Free names of children that this block does not mention pass through it. Iterate in
    // a fixed order: the order new symbols are appended in is observable (comprehension
    // symbol order).
    std::vector<NameId> pending(free.begin(), free.end());
    std::sort(pending.begin(), pending.end());
    for (NameId name : pending) {
      auto it = b.symbols.find(name);
      if (it != b.symbols.end()) {
        if (classflag) it.value().flags |= kDefFreeClass;
        continue;
      }
      if (bound && !bound->contains(name)) continue;
      b.symbols.emplace(name, Symbol{0, SymbolScope::Free});
    }
  }

  void analyze_block(BlockId id, NameIdSet* bound, NameIdSet& free, NameIdSet& global,
                     NameIdSet& type_params, BlockId class_entry) {
    Scopes scopes;
    NameIdSet local;
    NameIdSet newglobal;
    NameIdSet newfree;
    NameIdSet newbound;
    NameIdSet inlined_cells;
    bool is_class = blk(id).kind == BlockKind::Class;

    if (is_class) {
      newglobal.insert(global.begin(), global.end());
      if (bound) newbound.insert(bound->begin(), bound->end());
    }

    // analyze_name may shrink `bound` (a global declaration hides an enclosing binding);
    // the caller passes its own copy.
    for (auto it = blk(id).symbols.begin(); it != blk(id).symbols.end(); ++it) {
      analyze_name(blk(id), scopes, it->first, it->second.flags, bound, local, free, global, type_params,
                   class_entry);
    }

    if (!is_class) {
      if (blk(id).function_like()) newbound.insert(local.begin(), local.end());
      if (bound) newbound.insert(bound->begin(), bound->end());
      newglobal.insert(global.begin(), global.end());
    } else {
      newbound.insert(well_known::kClass);
      newbound.insert(well_known::kClassDict);
      if (at_least(t_.version_, PythonVersion::Py314)) newbound.insert(well_known::kConditionalAnnotations);
    }

    std::vector<BlockId> children = blk(id).children;
    for (BlockId child : children) {
      BlockId new_class_entry = kNoBlock;
      if (blk(child).can_see_class_scope) {
        if (is_class) {
          new_class_entry = id;
        } else if (class_entry != kNoBlock) {
          new_class_entry = class_entry;
        }
      }
      bool inline_comp = blk(child).comprehension != ComprehensionKind::None && !blk(child).generator &&
                         !blk(id).can_see_class_scope;
      // The child works on copies; its free names come back in child_free, which starts as
      // a copy of what earlier siblings made free.
      NameIdSet child_bound = newbound;
      NameIdSet child_free = newfree;
      NameIdSet child_global = newglobal;
      NameIdSet child_type_params = type_params;
      analyze_block(child, &child_bound, child_free, child_global, child_type_params, new_class_entry);
      if (inline_comp) {
        inline_comprehension(id, child, scopes, child_free, inlined_cells);
        blk(child).comp_inlined = true;
      }
      newfree.insert(child_free.begin(), child_free.end());
    }

    // Splice the children of inlined comprehensions into this block's children.
    std::vector<BlockId> spliced;
    spliced.reserve(blk(id).children.size());
    for (BlockId child : blk(id).children) {
      if (blk(child).comp_inlined) {
        for (BlockId g : blk(child).children) spliced.push_back(g);
      } else {
        spliced.push_back(child);
      }
    }
    blk(id).children = std::move(spliced);

    if (blk(id).function_like()) {
      analyze_cells(scopes, newfree, inlined_cells);
    } else if (is_class) {
      drop_class_free(blk(id), newfree);
    }
    update_symbols(blk(id), scopes, bound, newfree, inlined_cells, is_class || blk(id).can_see_class_scope);
    free.insert(newfree.begin(), newfree.end());
  }

  SymbolTable& t_;
};

CompileResult<SymbolTable> SymbolTable::build(const Module& module, PythonVersion version, NameInterner& interner) {
  SymbolTable table;
  table.version_ = version;
  SymbolTableBuilder builder(table, interner);
  builder.build(module);
  if (builder.error) return Err(std::move(*builder.error));
  std::sort(table.yield_offsets_.begin(), table.yield_offsets_.end());
  table.yield_offsets_.erase(std::unique(table.yield_offsets_.begin(), table.yield_offsets_.end()),
                             table.yield_offsets_.end());
  SymbolTableAnalyzer analyzer(table);
  analyzer.analyze();
  return table;
}

}  // namespace tulo::compiler::scope
