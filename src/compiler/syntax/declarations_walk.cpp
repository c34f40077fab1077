// The walk of the symbol-table phase: CPython's symbol-table visit, in its order, for every
// target, with the errors it raises where it raises them.
#include <optional>
#include <string>

#include "common/invariant.h"
#include "common/str_cat.h"
#include "compiler/scope/mangling.h"
#include "compiler/syntax/code_checks.h"
#include "compiler/syntax/declarations.h"
#include "compiler/syntax/validation.h"
#include "python/walk.h"
#include "target/mod.h"

namespace tulo::compiler::syntax::declarations {

using namespace python;
using namespace flag;

namespace {

std::string_view comprehension_word(ComprehensionKind kind) {
  switch (kind) {
    case ComprehensionKind::List: return "list comprehension";
    case ComprehensionKind::Set: return "set comprehension";
    case ComprehensionKind::Dict: return "dict comprehension";
    default: return "generator expression";
  }
}

// Whether a parameter bound before the one at `offset` (in the symbol table's order) is
// written `name`.
bool written_earlier(const Parameters& p, std::string_view name, uint32_t offset) {
  bool reached = false;
  auto is_it = [&](const Parameter* a) {
    if (a == nullptr || reached) return false;
    reached = a->range.start == offset;
    return !reached && a->name.text == name;
  };
  for (const NodeList<ParameterWithDefault*>* list : {&p.posonlyargs, &p.args, &p.kwonlyargs}) {
    for (const ParameterWithDefault* a : *list) {
      if (is_it(a->parameter)) return true;
    }
  }
  return is_it(p.vararg) || is_it(p.kwarg);
}

// The `global` (kDeclaresGlobal) and `nonlocal` (kDeclaresNonlocal) statements below a node:
// all of them, or (`own`) those of the block the node belongs to, not entering nested
// definitions. Expressions hold no statements: they are not entered. (The parser records
// them in the module and definition nodes; this search serves trees built otherwise.)

uint32_t declarations_below(const Node& node, bool own);

uint32_t declarations_in(const StmtList& body, bool own) {
  uint32_t found = 0;
  for (const Stmt* s : body) found |= declarations_below(*s, own);
  return found;
}

// Simple statements, expressions and patterns hold no statements.
bool holds_no_statements(NodeKind kind) {
  switch (kind) {
    case NodeKind::Return:
    case NodeKind::Delete:
    case NodeKind::TypeAlias:
    case NodeKind::Assign:
    case NodeKind::AugAssign:
    case NodeKind::AnnAssign:
    case NodeKind::Raise:
    case NodeKind::Assert:
    case NodeKind::Import:
    case NodeKind::ImportFrom:
    case NodeKind::ExprStmt:
    case NodeKind::Pass:
    case NodeKind::Break:
    case NodeKind::Continue:
      return true;
    default:
      return is_expr_kind(kind) || is_pattern_kind(kind);
  }
}

uint32_t declarations_below(const Node& node, bool own) {
  if (holds_no_statements(node.kind)) return 0;
  switch (node.kind) {
    case NodeKind::Global:
      return kDeclaresGlobal;
    case NodeKind::Nonlocal:
      return kDeclaresNonlocal;
    case NodeKind::FunctionDef:
      return own ? 0 : declarations_in(node.as<FunctionDef>().body, false);
    case NodeKind::ClassDef:
      return own ? 0 : declarations_in(node.as<ClassDef>().body, false);
    default: {
      uint32_t found = 0;
      for_each_child(node, [&](const Node& child) { found |= declarations_below(child, own); });
      return found;
    }
  }
}

// Appends the names of every `global` and `nonlocal` statement below a node, nested
// definitions included (expressions hold no statements: they are not entered).
void declared_names_below(const Node& node, std::vector<std::string_view>& out) {
  if (holds_no_statements(node.kind)) return;
  switch (node.kind) {
    case NodeKind::Global:
      for (const Identifier& name : node.as<Global>().names) out.push_back(name.text);
      return;
    case NodeKind::Nonlocal:
      for (const Identifier& name : node.as<Nonlocal>().names) out.push_back(name.text);
      return;
    case NodeKind::FunctionDef:
      for (const Stmt* s : node.as<FunctionDef>().body) declared_names_below(*s, out);
      return;
    case NodeKind::ClassDef:
      for (const Stmt* s : node.as<ClassDef>().body) declared_names_below(*s, out);
      return;
    default:
      for_each_child(node, [&](const Node& child) { declared_names_below(child, out); });
      return;
  }
}

bool has_defaults(const Parameters* p) {
  if (p == nullptr) return false;
  for (const ParameterWithDefault* a : p->posonlyargs) {
    if (a->default_value) return true;
  }
  for (const ParameterWithDefault* a : p->args) {
    if (a->default_value) return true;
  }
  return false;
}

bool has_annotations(const FunctionDef& def) {
  if (def.returns != nullptr) return true;
  const Parameters* p = def.parameters;
  if (p == nullptr) return false;
  for (const NodeList<ParameterWithDefault*>* list : {&p->posonlyargs, &p->args, &p->kwonlyargs}) {
    for (const ParameterWithDefault* a : *list) {
      if (a->parameter->annotation != nullptr) return true;
    }
  }
  return (p->vararg != nullptr && p->vararg->annotation != nullptr) ||
         (p->kwarg != nullptr && p->kwarg->annotation != nullptr);
}

bool has_kw_defaults(const Parameters* p) {
  if (p == nullptr) return false;
  for (const ParameterWithDefault* a : p->kwonlyargs) {
    if (a->default_value) return true;
  }
  return false;
}

}  // namespace

void Block::reuse() {
  // A table grown past this many names is let go rather than cleared for every later block.
  constexpr size_t kKeptNames = 64;
  kind = BlockKind::Module;
  comprehension = ComprehensionKind::None;
  parent = kNoBlock;
  node = nullptr;
  role = BlockRole::Module;
  earlier_for_node = kNoBlock;
  children.clear();
  if (symbols.size() <= kKeptNames) {
    if (!symbols.empty()) symbols.clear();  // an empty table's buckets are all free
  } else {
    symbols = decltype(symbols)();
  }
  directives.clear();
  mangled_names.reset();
  scope_info = std::string_view();
  generator = false;
  coroutine = false;
  can_see_class_scope = false;
  comp_iter_target = false;
  comp_iter_expr = 0;
  in_unevaluated_annotation = false;
  in_try = false;
  records_bindings = true;
  annotation_block = kNoBlock;
}

void DeclarationTable::clear() {
  block_count_ = 0;
  walk_stack_.clear();
  last_block_by_node_.clear();
  owned_names_.clear();
  plain_heights_.clear();
}

BlockId DeclarationTable::find(const Node* node, BlockRole role) const {
  const uint32_t key = node->node_id.raw();
  if (key >= last_block_by_node_.size()) return kNoBlock;
  BlockId id = last_block_by_node_[key];
  while (id != kNoBlock && blocks_[id].role != role) id = blocks_[id].earlier_for_node;
  return id;
}

bool DeclarationTable::inlined(BlockId id) const {
  const Block& b = blocks_[id];
  if (b.comprehension == ComprehensionKind::None || b.comprehension == ComprehensionKind::Generator) return false;
  return b.parent == kNoBlock || !blocks_[b.parent].can_see_class_scope;
}

class DeclarationWalk {
 public:
  DeclarationWalk(DeclarationTable& table, PythonVersion target, const FutureImports& futures,
                  std::string_view source, const Module& module)
      : t_(table), target_(target), futures_(futures), source_(source),
        depth_limit_(target::max_nesting_depth(target)) {
    // The plain bindings and the loads of names matter only to `global` and `nonlocal`
    // statements: a `global` reads those of its own block, the resolution of `nonlocal` those
    // of every block. They are recorded in the blocks that need them.
    const uint32_t found = module.all_declarations != kDeclarationsUnknown ? module.all_declarations
                                                                            : declarations_in(module.body, false);
    any_global_ = (found & kDeclaresGlobal) != 0;
    record_all_ = (found & kDeclaresNonlocal) != 0;
    // With a `nonlocal` statement every block records them, but only those of declared
    // names are read; a module with only `global` statements records them in the few
    // blocks that have one, not worth the search for the names.
    if (record_all_) choose_recorded_names(module);
  }

  std::optional<CompileError> run(const Module& module) {
    // Tables by node id (the parser makes the module node last: its id is the largest).
    t_.last_block_by_node_.assign(module.node_id.raw() + 1, kNoBlock);
    t_.plain_heights_.assign(module.node_id.raw() + 1, 0);
    stack_.clear();
    enter_block(BlockKind::Module, BlockRole::Module, &module);
    visit_body(module.body);
    return std::move(error_);
  }

  bool saw_nonlocal() const { return saw_nonlocal_; }

 private:
  bool v313() const { return at_least(target_, PythonVersion::Py313); }
  bool v314() const { return at_least(target_, PythonVersion::Py314); }
  bool v315() const { return at_least(target_, PythonVersion::Py315); }

  bool fail(std::string message, TextRange range) {
    if (!error_) error_ = CompileError::invalid_syntax(message, range);
    return false;
  }

  // ---- blocks ----

  Block& cur() { return *current_; }
  BlockId cur_id() const { return stack_.back(); }
  Block& blk(BlockId id) { return t_.blocks_[id]; }

  BlockId enter_block(BlockKind kind, BlockRole role, const Node* node) {
    BlockId id = t_.block_count_++;
    if (id == t_.blocks_.size()) {
      t_.blocks_.emplace_back();
    } else {
      t_.blocks_[id].reuse();
    }
    Block& b = t_.blocks_[id];
    b.kind = kind;
    b.node = node;
    if (!stack_.empty()) {
      Block& prev = cur();
      b.parent = cur_id();
      b.comp_iter_expr = prev.comp_iter_expr;
      if (prev.mangled_names && kind != BlockKind::Class) b.mangled_names = prev.mangled_names;
      // Only the resolution of `nonlocal` reads the children.
      if (record_all_) prev.children.push_back(id);
    }
    b.role = role;
    const uint32_t key = node->node_id.raw();
    if (key >= t_.last_block_by_node_.size()) t_.last_block_by_node_.resize(key + 1, kNoBlock);
    b.earlier_for_node = t_.last_block_by_node_[key];
    t_.last_block_by_node_[key] = id;
    b.records_bindings = record_all_ || (any_global_ && declares_global(node, role));
    stack_.push_back(id);
    current_ = &b;
    return id;
  }

  // Whether the body of the block made for `node` in `role` has a `global` statement of its own.
  static bool declares_global(const Node* node, BlockRole role) {
    const StmtList* body = nullptr;
    uint8_t recorded = kDeclarationsUnknown;
    if (role == BlockRole::Module) {
      body = &static_cast<const Module*>(node)->body;
      recorded = static_cast<const Module*>(node)->own_declarations;
    } else if (role == BlockRole::Class) {
      body = &node->as<ClassDef>().body;
      recorded = node->as<ClassDef>().own_declarations;
    } else if (role == BlockRole::Function && node->kind == NodeKind::FunctionDef) {
      body = &node->as<FunctionDef>().body;
      recorded = node->as<FunctionDef>().own_declarations;
    }
    if (body == nullptr) return false;
    const uint32_t found = recorded != kDeclarationsUnknown ? recorded : declarations_in(*body, true);
    return (found & kDeclaresGlobal) != 0;
  }

  void enter_existing_block(BlockId id) {
    Block& b = blk(id);
    b.comp_iter_expr = cur().comp_iter_expr;
    stack_.push_back(id);
    current_ = &b;
  }

  void exit_block() {
    stack_.pop_back();
    current_ = stack_.empty() ? nullptr : &blk(stack_.back());
  }

  // ---- names ----

  // Outside classes, and for names that do not start with "__", no name changes: only those
  // tests are inlined.
  std::string_view mangled(std::string_view name) {
    return private_name_.empty() || !scope::starts_with_two_underscores(name) ? name : mangled_in_class(name);
  }

  [[gnu::noinline]] std::string_view mangled_in_class(std::string_view name) {
    const Block& b = cur();
    if (b.mangled_names && !b.mangled_names->contains(name)) return name;
    std::optional<std::string> m = scope::mangle_private_name(name, private_name_);
    if (!m) return name;
    // Each mangled text is kept once.
    auto it = mangled_cache_.find(*m);
    if (it != mangled_cache_.end()) return *it;
    std::string_view kept = t_.owned_names_.emplace_back(std::move(*m));
    mangled_cache_.insert(kept);
    return kept;
  }

  // 3.14+: the symbol table refuses to bind `__debug__`.
  bool check_name(std::string_view name, TextRange loc, ExprContext ctx) {
    if (name != "__debug__") return true;
    if (ctx == ExprContext::Store) return fail("cannot assign to __debug__", loc);
    if (ctx == ExprContext::Del) return fail("cannot delete __debug__", loc);
    return true;
  }

  bool add_def(std::string_view name, uint32_t flag, TextRange loc, ExprContext ctx = ExprContext::Store) {
    if (v314() && (flag & (kParam | kLocal | kImport)) != 0 && !check_name(name, loc, ctx)) return false;
    if ((flag & kTypeParam) && cur().mangled_names) cur().mangled_names->insert(name);
    if (!records(cur(), flag)) return true;
    return add_def_helper(name, flag, cur_id(), loc);
  }

  // In a block no `global` or `nonlocal` check reads (records_bindings) the plain bindings
  // and uses of a module, class, function or type scope are not recorded: only parameters,
  // type parameters, declarations and the names of comprehension scopes take part there.
  static bool records(const Block& b, uint32_t flag) {
    return b.records_bindings || (flag & ~(kLocal | kImport | kAnnot | kUse)) != 0 ||
           b.comprehension != ComprehensionKind::None;
  }

  // Of the plain bindings and uses, only those of a name some `global` or `nonlocal`
  // statement declares are read (by the check of the statement in its own block, and by
  // the resolution of `nonlocal` in the enclosing ones). When no declared name starts with
  // '_', a name's stored form equals a declared one's only when the two are written alike
  // (mangling changes only names that start with "__", into names that start with '_'), so
  // the others need not be recorded. Otherwise every one is.
  void choose_recorded_names(const Module& module) {
    for (const Stmt* s : module.body) declared_names_below(*s, recorded_names_);
    constexpr size_t kLinearNames = 32;
    filter_names_ = recorded_names_.size() <= kLinearNames;
    for (std::string_view name : recorded_names_) {
      if (name.empty() || name[0] == '_') filter_names_ = false;
      recorded_mask_ |= name_bit(name);
    }
  }

  // One of 64 bits by a name's length and first byte: most names are told apart from the
  // declared ones by it.
  static uint64_t name_bit(std::string_view name) {
    const unsigned first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
    return uint64_t{1} << ((name.size() * 7 + first) & 63);
  }

  // Whether a plain binding or use of `name` (as written) is recorded where bindings are.
  bool recorded_name(std::string_view name) const {
    if (!filter_names_) return true;
    if ((recorded_mask_ & name_bit(name)) == 0) return false;
    for (std::string_view declared : recorded_names_) {
      if (declared == name) return true;
    }
    return false;
  }

  // `always`: recorded whatever the name (an assignment expression's binding in the scope it
  // binds in, which the resolution of its implicit `nonlocal` looks for).
  bool add_def_helper(std::string_view name, uint32_t flag, BlockId target, TextRange loc, bool always = false) {
    Block& b = blk(target);
    if (!records(b, flag)) return true;
    if (!always && (flag & ~(kLocal | kImport | kAnnot | kUse)) == 0 && b.comprehension == ComprehensionKind::None &&
        !recorded_name(name)) {
      return true;
    }
    std::string_view key = mangled(name);
    auto [it, fresh] = b.symbols.try_emplace(key, 0);
    uint32_t val = flag;
    if (!fresh) {
      if ((flag & kParam) && (it->second & kParam)) return fail(duplicate_parameter(name, loc), loc);
      if ((flag & kTypeParam) && (it->second & kTypeParam)) {
        return fail(str_cat("duplicate type parameter '", name, "'"), loc);
      }
      val |= it->second;
    }
    if (b.comp_iter_target) {
      if (val & (kGlobal | kNonlocal)) {
        return fail(str_cat("comprehension inner loop cannot rebind assignment expression target '", name, "'"),
                    loc);
      }
      val |= kCompIter;
    }
    it.value() = val;
    if ((flag & kGlobal) && !(flag & kParam)) {
      // A global declaration anywhere also enters the module's table.
      Block& top = blk(0);
      auto g = top.symbols.find(key);
      if (g != top.symbols.end()) {
        g.value() |= flag;
      } else {
        top.symbols.emplace(key, flag);
      }
    }
    return true;
  }

  uint32_t lookup(std::string_view name) { return cur().flags_of(mangled(name)); }

  void record_directive(std::string_view name, TextRange loc) {
    cur().directives.emplace_back(mangled(name), loc);
  }

  // ---- depth ----

  struct Depth {
    DeclarationWalk& w;
    bool ok;
    Depth(DeclarationWalk& walk, TextRange range) : w(walk) {
      ok = ++w.depth_ <= w.depth_limit_;
      if (!ok) w.fail(std::string(kRecursionMessage), range);
      if (w.depth_ > w.own_.deepest) w.own_.deepest = w.depth_;
    }
    ~Depth() { --w.depth_; }
  };

  // ---- annotation scopes and their restrictions ----

  // `yield`, `await` and assignment expressions are refused inside annotation scopes.
  bool raise_if_annotation_block(std::string_view what, TextRange loc) {
    const Block& b = cur();
    std::string_view where;
    switch (b.kind) {
      case BlockKind::Annotation: where = "an annotation"; break;
      case BlockKind::TypeVariable: where = v313() ? b.scope_info : std::string_view("a TypeVar bound"); break;
      case BlockKind::TypeAlias: where = "a type alias"; break;
      case BlockKind::TypeParameters: where = "the definition of a generic"; break;
      default: return true;
    }
    return fail(str_cat(what, " cannot be used within ", where), loc);
  }

  // ---- children ----

  // Statements, expressions and patterns go to their visits; the records between them
  // (clauses, handlers, items, cases, string parts, ...) hand on their own children.
  bool visit_node(const Node& n) {
    // Names, literals and attributes, the most common nodes, without the depth guard's frame
    // when they are not too deep (an attribute's value is one level deeper).
    if (depth_ < depth_limit_) {
      if (n.kind == NodeKind::Name) return visit_name(n.as<Name>());
      if (is_literal_kind(n.kind)) return true;
      if (n.kind == NodeKind::Attribute) {
        const auto& attribute = n.as<Attribute>();
        if (attribute.attr.text == "__debug__") own_.checked = true;  // checked_by_code_walk
        if (++depth_ > own_.deepest) own_.deepest = depth_;
        const bool ok = visit_node(*attribute.value) &&
                        (!v314() || check_name(attribute.attr.text, attribute.range, attribute.ctx));
        --depth_;
        return ok;
      }
    }
    if (is_expr_kind(n.kind)) return visit_expr(static_cast<const Expr&>(n));
    if (is_stmt_kind(n.kind)) return visit_stmt(static_cast<const Stmt&>(n));
    if (is_pattern_kind(n.kind)) return visit_pattern(static_cast<const Pattern&>(n));
    return visit_children(n);
  }

  // The children of a node that needs nothing of its own, in the symbol table's order.
  bool visit_children(const Node& n) {
    return for_each_child<ChildOrder::Symbols>(n, [this](const Node& child) { return visit_node(child); });
  }

  // ---- statements ----

  bool visit_body(const StmtList& body) {
    for (const Stmt* s : body) {
      if (!visit_stmt(*s)) return false;
    }
    return true;
  }

  bool visit_exprs(const ExprList& list) {
    for (const Expr* e : list) {
      if (!visit_expr(*e)) return false;
    }
    return true;
  }

  bool visit_opt(const Expr* e) { return e == nullptr || visit_expr(*e); }

  bool visit_defaults(const Parameters* p) {
    if (p == nullptr) return true;
    for (const ParameterWithDefault* a : p->posonlyargs) {
      if (!visit_opt(a->default_value)) return false;
    }
    for (const ParameterWithDefault* a : p->args) {
      if (!visit_opt(a->default_value)) return false;
    }
    for (const ParameterWithDefault* a : p->kwonlyargs) {
      if (!visit_opt(a->default_value)) return false;
    }
    return true;
  }

  // A parameter written twice keeps this project's wording; two names that only mangling
  // makes equal keep CPython's ("argument" before 3.15).
  std::string duplicate_parameter(std::string_view name, TextRange loc) const {
    if (params_ != nullptr && written_earlier(*params_, name, loc.start)) return str_cat("Duplicate parameter \"", name, "\"");
    std::string_view word = v315() ? "parameter" : "argument";
    return str_cat("duplicate ", word, " '", name, "' in function definition");
  }

  bool visit_params(const Parameters* p) {
    if (p == nullptr) return true;
    params_ = p;
    bool ok = add_params(*p);
    params_ = nullptr;
    return ok;
  }

  // In the symbol table's order: keyword-only parameters before `*args`.
  bool add_params(const Parameters& p) {
    size_t count = p.posonlyargs.size() + p.args.size() + p.kwonlyargs.size() + (p.vararg ? 1 : 0) + (p.kwarg ? 1 : 0);
    if (!cur().records_bindings && cur().comprehension == ComprehensionKind::None && count <= kPairwiseParams) {
      return check_params_pairwise(p);
    }
    for (const NodeList<ParameterWithDefault*>* list : {&p.posonlyargs, &p.args, &p.kwonlyargs}) {
      for (const ParameterWithDefault* a : *list) {
        if (!add_def(a->parameter->name.text, kParam, a->parameter->range)) return false;
      }
    }
    if (p.vararg && !add_def(p.vararg->name.text, kParam, p.vararg->range)) return false;
    if (p.kwarg && !add_def(p.kwarg->name.text, kParam, p.kwarg->range)) return false;
    return true;
  }

  // A function body that records no bindings reads its parameters only to find one written
  // twice: a few are compared pairwise (in add_def's order of checks) instead of entering a
  // symbol table the block would make for them alone.
  static constexpr size_t kPairwiseParams = 16;

  bool check_params_pairwise(const Parameters& p) {
    param_keys_.clear();
    auto check = [&](const Parameter* a) {
      if (v314() && !check_name(a->name.text, a->range, ExprContext::Store)) return false;
      std::string_view key = mangled(a->name.text);
      for (std::string_view earlier : param_keys_) {
        if (earlier == key) return fail(duplicate_parameter(a->name.text, a->range), a->range);
      }
      param_keys_.push_back(key);
      return true;
    };
    for (const NodeList<ParameterWithDefault*>* list : {&p.posonlyargs, &p.args, &p.kwonlyargs}) {
      for (const ParameterWithDefault* a : *list) {
        if (!check(a->parameter)) return false;
      }
    }
    if (p.vararg && !check(p.vararg)) return false;
    return !p.kwarg || check(p.kwarg);
  }

  bool visit_arg_annotations(const NodeList<ParameterWithDefault*>& args) {
    for (const ParameterWithDefault* a : args) {
      if (!visit_opt(a->parameter->annotation)) return false;
    }
    return true;
  }

  bool visit_all_arg_annotations(const Parameters* p) {
    if (p == nullptr) return true;
    if (!visit_arg_annotations(p->posonlyargs) || !visit_arg_annotations(p->args)) return false;
    if (p->vararg && !visit_opt(p->vararg->annotation)) return false;
    if (p->kwarg && !visit_opt(p->kwarg->annotation)) return false;
    return visit_arg_annotations(p->kwonlyargs);
  }

  // The annotations of a `def`: before 3.14 evaluated where the function is defined (under
  // the future import in a placeholder block); from 3.14 on in the function's own
  // annotation scope.
  bool visit_function_annotations(const FunctionDef& def, TextRange loc) {
    (void)loc;
    if (v314()) {
      // Without annotations the scope would stay empty: no check reads it, and it is not made.
      if (!has_annotations(def)) return true;
      bool in_class = cur().can_see_class_scope || cur().kind == BlockKind::Class;
      enter_block(BlockKind::Annotation, BlockRole::Annotations, &def);
      if (in_class) {
        cur().can_see_class_scope = true;
        if (!add_def("__classdict__", kUse, loc)) return false;
      }
      if (!visit_all_arg_annotations(def.parameters)) return false;
      if (!visit_opt(def.returns)) return false;
      exit_block();
      return true;
    }
    if (futures_.annotations) enter_block(BlockKind::Annotation, BlockRole::Annotations, &def);
    if (!visit_all_arg_annotations(def.parameters)) return false;
    if (futures_.annotations) exit_block();
    return def.returns == nullptr || visit_annotation(*def.returns);
  }

  // The annotation of an annotated assignment (or a return annotation before 3.14).
  bool visit_annotation(const Expr& annotation) {
    if (!v314()) {
      if (futures_.annotations) enter_block(BlockKind::Annotation, BlockRole::Annotations, &annotation);
      if (!visit_expr(annotation)) return false;
      if (futures_.annotations) exit_block();
      return true;
    }
    bool unevaluated = cur().kind == BlockKind::Function;
    BlockId owner = cur_id();
    if (blk(owner).annotation_block == kNoBlock) {
      bool class_owner = blk(owner).kind == BlockKind::Class;
      BlockId ann = enter_block(BlockKind::Annotation, BlockRole::Annotations, blk(owner).node);
      blk(owner).annotation_block = ann;
      if (class_owner && !futures_.annotations) {
        cur().can_see_class_scope = true;
        if (!add_def("__classdict__", kUse, annotation.range)) return false;
      }
    } else {
      enter_existing_block(blk(owner).annotation_block);
    }
    if (unevaluated) cur().in_unevaluated_annotation = true;
    bool ok = visit_expr(annotation);
    if (unevaluated) cur().in_unevaluated_annotation = false;
    exit_block();
    return ok;
  }

  bool enter_type_param_block(const Node* key, bool defaults, bool kwdefaults, bool is_class, TextRange loc) {
    bool class_scope = cur().kind == BlockKind::Class;
    enter_block(BlockKind::TypeParameters, BlockRole::TypeParameters, key);
    if (class_scope) {
      cur().can_see_class_scope = true;
      if (!add_def("__classdict__", kUse, loc)) return false;
    }
    if (is_class) {
      if (!add_def(".type_params", kLocal, loc) || !add_def(".type_params", kUse, loc)) return false;
      if (!add_def(".generic_base", kLocal, loc) || !add_def(".generic_base", kUse, loc)) return false;
    }
    if (defaults && !add_def(".defaults", kParam, loc)) return false;
    if (kwdefaults && !add_def(".kwdefaults", kParam, loc)) return false;
    return true;
  }

  bool visit_type_param_expr(const Expr* e, const TypeParam& tp, BlockRole role, std::string_view info) {
    if (v313() && tp.name.text == "__classdict__") {
      return fail("reserved name '__classdict__' cannot be used for type parameter", tp.range);
    }
    if (e == nullptr) return true;
    bool in_class = cur().can_see_class_scope;
    enter_block(BlockKind::TypeVariable, role, &tp);
    cur().can_see_class_scope = in_class;
    cur().scope_info = info;
    if (in_class && !add_def("__classdict__", kUse, e->range)) return false;
    if (!visit_expr(*e)) return false;
    exit_block();
    return true;
  }

  bool visit_type_params(const TypeParams& tps) {
    for (const TypeParam* tp : tps.items) {
      Depth depth(*this, tp->range);
      if (!depth.ok) return false;
      if (!add_def(tp->name.text, kTypeParam | kLocal, tp->range)) return false;
      if (tp->is<TypeVar>()) {
        std::string_view info = tp->bound != nullptr && tp->bound->is<Tuple>() ? "a TypeVar constraint"
                                                                                : "a TypeVar bound";
        if (!visit_type_param_expr(tp->bound, *tp, BlockRole::TypeVariableBound, info)) return false;
        if (v313() && !visit_type_param_expr(tp->default_value, *tp, BlockRole::TypeVariableDefault,
                                             "a TypeVar default")) {
          return false;
        }
      } else if (v313()) {
        std::string_view info = tp->is<TypeVarTuple>() ? "a TypeVarTuple default" : "a ParamSpec default";
        if (!visit_type_param_expr(tp->default_value, *tp, BlockRole::TypeVariableDefault, info)) return false;
      }
    }
    return true;
  }

  // 3.14+: `async for`, `async with` (and `await`) only in an `async def`.
  bool is_async_def() { return cur().kind == BlockKind::Function && cur().coroutine; }

  // 3.15: where a `lazy` import may not stand.
  bool check_lazy_import(const Stmt& s, bool from, bool star) {
    std::string_view word = from ? "lazy from ... import" : "lazy import";
    const Block& b = cur();
    if (b.kind == BlockKind::Function) return fail(str_cat(word, " not allowed inside functions"), s.range);
    if (b.kind == BlockKind::Class) return fail(str_cat(word, " not allowed inside classes"), s.range);
    if (b.in_try) return fail(str_cat(word, " not allowed inside try/except blocks"), s.range);
    if (star) return fail("lazy from ... import * is not allowed", s.range);
    return true;
  }

  // ---- what the code-generation checks may pass over ----

  // The expressions of the statement being visited (those of nested statements apart): the
  // deepest level they reach, and whether one is checked_by_code_walk.
  struct OwnExpressions {
    uint32_t deepest = 0;
    bool checked = false;
  };

  // A statement the parser found plain (Stmt::plain_nodes) in a block that records no
  // bindings: its own expressions can raise nothing, not even at the nesting limit, and need
  // no more levels than it counts nodes; they are passed over.
  bool plain(const Stmt& s) const {
    return s.plain_nodes != 0 && !current_->records_bindings && depth_ + s.plain_nodes <= depth_limit_;
  }

  static bool simple(NodeKind kind) {
    switch (kind) {
      case NodeKind::Assign:
      case NodeKind::AugAssign:
      case NodeKind::ExprStmt:
      case NodeKind::Delete:
      case NodeKind::Raise:
      case NodeKind::Assert:
      case NodeKind::Return:
        return true;
      default:
        return false;
    }
  }

  void record_plain_height(const Stmt& s) {
    if (s.plain_nodes <= UINT16_MAX && s.node_id.raw() < t_.plain_heights_.size()) {
      t_.plain_heights_[s.node_id.raw()] = static_cast<uint16_t>(s.plain_nodes);
    }
  }

  // The statements of a plain `if`, `while`, `for` or `with` statement, its own expressions
  // passed over (false for other kinds: they are visited in full).
  bool visit_plain_bodies(const Stmt& s, bool& ok) {
    switch (s.kind) {
      case NodeKind::If:
        ok = visit_if(s.as<If>(), false);
        return true;
      case NodeKind::While: {
        const auto& n = s.as<While>();
        ok = visit_body(n.body) && visit_body(n.orelse);
        return true;
      }
      case NodeKind::For: {
        const auto& n = s.as<For>();
        if (n.is_async && v314() && !is_async_def()) return false;
        ok = visit_body(n.body) && visit_body(n.orelse);
        return true;
      }
      case NodeKind::With: {
        const auto& n = s.as<With>();
        if (n.is_async && v314() && !is_async_def()) return false;
        ok = visit_body(n.body);
        return true;
      }
      default:
        return false;
    }
  }

  bool visit_stmt(const Stmt& s) {
    Depth depth(*this, s.range);
    if (!depth.ok) return false;
    if (plain(s)) {
      if (simple(s.kind)) {
        record_plain_height(s);
        return true;
      }
      const OwnExpressions outer = own_;
      own_ = OwnExpressions{depth_, false};
      bool ok = true;
      if (visit_plain_bodies(s, ok)) {
        if (!ok) return false;
        record_plain_height(s);
        own_ = outer;
        return true;
      }
      own_ = outer;
    }
    const OwnExpressions outer = own_;
    own_ = OwnExpressions{depth_, false};
    if (!visit_statement(s)) return false;
    // A leaf (a name or a literal) takes one level more than the deepest full visit.
    const uint32_t height = own_.deepest - depth_ + 1;
    if (!own_.checked && height <= UINT16_MAX && s.node_id.raw() < t_.plain_heights_.size()) {
      t_.plain_heights_[s.node_id.raw()] = static_cast<uint16_t>(height);
    }
    own_ = outer;
    return true;
  }

  bool visit_statement(const Stmt& s) {
    switch (s.kind) {
      case NodeKind::FunctionDef: {
        const auto& n = s.as<FunctionDef>();
        TextRange loc = statement_range(s, source_);
        if (!add_def(n.name.text, kLocal, loc)) return false;
        if (!visit_defaults(n.parameters)) return false;
        for (const Decorator* d : n.decorator_list) {
          if (!visit_expr(*d->expression)) return false;
        }
        if (n.type_params) {
          if (!enter_type_param_block(&n, has_defaults(n.parameters), has_kw_defaults(n.parameters), false, loc)) {
            return false;
          }
          if (!visit_type_params(*n.type_params)) return false;
        }
        if (!visit_function_annotations(n, loc)) return false;
        enter_block(BlockKind::Function, BlockRole::Function, &n);
        if (n.is_async) cur().coroutine = true;
        if (!visit_params(n.parameters)) return false;
        if (!visit_body(n.body)) return false;
        exit_block();
        if (n.type_params) exit_block();
        return true;
      }
      case NodeKind::ClassDef: {
        const auto& n = s.as<ClassDef>();
        TextRange loc = statement_range(s, source_);
        if (!add_def(n.name.text, kLocal, loc)) return false;
        for (const Decorator* d : n.decorator_list) {
          if (!visit_expr(*d->expression)) return false;
        }
        std::string_view saved_private = private_name_;
        if (n.type_params) {
          if (!enter_type_param_block(&n, false, false, true, loc)) return false;
          private_name_ = n.name.text;
          cur().mangled_names = std::make_shared<FxHashSet<std::string_view>>();
          if (!visit_type_params(*n.type_params)) return false;
        }
        if (n.arguments) {
          if (!visit_exprs(n.arguments->args)) return false;
          if (v314() && !check_keywords(n.arguments->keywords)) return false;
          for (const Keyword* k : n.arguments->keywords) {
            if (!visit_expr(*k->value)) return false;
          }
        }
        enter_block(BlockKind::Class, BlockRole::Class, &n);
        private_name_ = n.name.text;
        if (n.type_params) {
          if (!add_def("__type_params__", kLocal, loc) || !add_def(".type_params", kUse, loc)) return false;
        }
        if (!visit_body(n.body)) return false;
        exit_block();
        if (n.type_params) exit_block();
        private_name_ = saved_private;
        return true;
      }
      case NodeKind::TypeAlias: {
        const auto& n = s.as<TypeAlias>();
        if (!visit_expr(*n.name)) return false;
        bool in_class = cur().kind == BlockKind::Class;
        if (n.type_params) {
          if (!enter_type_param_block(&n, false, false, false, s.range)) return false;
          if (!visit_type_params(*n.type_params)) return false;
        }
        enter_block(BlockKind::TypeAlias, BlockRole::TypeAliasValue, &n);
        cur().can_see_class_scope = in_class;
        if (in_class && !add_def("__classdict__", kUse, n.value->range)) return false;
        if (!visit_expr(*n.value)) return false;
        exit_block();
        if (n.type_params) exit_block();
        return true;
      }
      case NodeKind::AnnAssign:
        return visit_ann_assign(s.as<AnnAssign>());
      case NodeKind::If:
        return visit_if(s.as<If>(), true);
      case NodeKind::For:
        if (s.as<For>().is_async && v314() && !is_async_def()) {
          return fail("'async for' outside async function", s.range);
        }
        return visit_children(s);
      case NodeKind::With:
        if (s.as<With>().is_async && v314() && !is_async_def()) {
          return fail("'async with' outside async function", s.range);
        }
        return visit_children(s);
      case NodeKind::Try: {
        const auto& n = s.as<Try>();
        bool saved_try = cur().in_try;
        cur().in_try = true;
        if (!visit_body(n.body)) return false;
        for (const ExceptHandler* h : n.handlers) {
          if (!visit_opt(h->type)) return false;
          if (h->name.present() && !add_def(h->name.text, kLocal, h->range)) return false;
          if (!visit_body(h->body)) return false;
        }
        if (!visit_body(n.orelse) || !visit_body(n.finalbody)) return false;
        cur().in_try = saved_try;
        return true;
      }
      case NodeKind::Import: {
        const auto& n = s.as<Import>();
        if (n.is_lazy && v315() && !check_lazy_import(s, false, false)) return false;
        for (const Alias* a : n.names) {
          if (!visit_alias(*a)) return false;
        }
        return true;
      }
      case NodeKind::ImportFrom: {
        const auto& n = s.as<ImportFrom>();
        if (n.is_lazy && v315()) {
          bool star = !n.names.empty() && n.names[0]->name.text == "*";
          if (!check_lazy_import(s, true, star)) return false;
        }
        for (const Alias* a : n.names) {
          if (!visit_alias(*a, &n)) return false;
        }
        if (v314() && is_late_future_import(n, futures_, target_)) {
          return fail("from __future__ imports must occur at the beginning of the file", s.range);
        }
        return true;
      }
      case NodeKind::Global:
        for (const Identifier& name : s.as<Global>().names) {
          if (!declare(name, s.range, false)) return false;
        }
        return true;
      case NodeKind::Nonlocal:
        saw_nonlocal_ = true;
        for (const Identifier& name : s.as<Nonlocal>().names) {
          if (!declare(name, s.range, true)) return false;
        }
        return true;
      default:
        return visit_children(s);
    }
  }

  // An `elif` is an `if` statement in the `else` branch of the one before it: each sits one
  // level deeper than the one before, and the statements of a final `else` sit with the last.
  // (`tests`: the conditions are visited; otherwise they are plain and passed over.)
  bool visit_if(const If& n, bool tests) {
    if ((tests && !visit_expr(*n.test)) || !visit_body(n.body)) return false;
    const uint32_t outer = depth_;
    bool ok = true;
    for (const ElifElseClause* c : n.clauses) {
      if (c->test != nullptr) {
        if (++depth_ > depth_limit_) {
          ok = fail(std::string(kRecursionMessage), c->range);
          break;
        }
        if (depth_ > own_.deepest) own_.deepest = depth_;
        if (tests && !visit_expr(*c->test)) {
          ok = false;
          break;
        }
      }
      if (!visit_body(c->body)) {
        ok = false;
        break;
      }
    }
    depth_ = outer;
    return ok;
  }

  // One name of a `global` or `nonlocal` statement.
  bool declare(const Identifier& name, TextRange loc, bool nonlocal) {
    uint32_t cur_flags = lookup(name.text);
    if (cur_flags & (kParam | kLocal | kUse | kAnnot)) {
      std::string_view keyword = nonlocal ? "nonlocal" : "global";
      if (cur_flags & kParam) return fail(str_cat("name '", name.text, "' is parameter and ", keyword), loc);
      if (cur_flags & kUse) return fail(str_cat("name '", name.text, "' is used prior to ", keyword, " declaration"), loc);
      if (cur_flags & kAnnot) return fail(str_cat("annotated name '", name.text, "' can't be ", keyword), loc);
      return fail(str_cat("name '", name.text, "' is assigned to before ", keyword, " declaration"), loc);
    }
    if (!add_def(name.text, nonlocal ? kNonlocal : kGlobal, loc)) return false;
    record_directive(name.text, loc);
    return true;
  }

  bool visit_ann_assign(const AnnAssign& n) {
    if (const Name* target = n.target->if_is<Name>()) {
      uint32_t cur_flags = lookup(target->id);
      if ((cur_flags & (kGlobal | kNonlocal)) && cur_id() != 0 && n.simple) {
        std::string_view message = (cur_flags & kGlobal) ? "' can't be global" : "' can't be nonlocal";
        return fail(str_cat("annotated name '", target->id, message), n.range);
      }
      if (n.simple) {
        if (!add_def(target->id, kAnnot | kLocal, target->range)) return false;
      } else if (n.value && !add_def(target->id, kLocal, target->range)) {
        return false;
      }
    } else if (!visit_expr(*n.target)) {
      return false;
    }
    if (!visit_annotation(*n.annotation)) return false;
    return visit_opt(n.value);
  }

  bool visit_alias(const Alias& a, const ImportFrom* from = nullptr) {
    std::string_view name = a.asname.present() ? a.asname.text : a.name.text;
    if (name == "*") {
      if (cur().kind != BlockKind::Module) {
        std::string module(from != nullptr ? from->level : 0, '.');
        if (from != nullptr && from->module.present()) module += from->module.text;
        return fail(str_cat("`from ", module, " import *` only allowed at module level"), a.range);
      }
      return true;
    }
    size_t dot = name.find('.');
    return add_def(dot == std::string_view::npos ? name : name.substr(0, dot), kImport, a.range);
  }

  bool check_keywords(const NodeList<Keyword*>& keywords) {
    for (const Keyword* k : keywords) {
      if (k->arg.present() && !check_name(k->arg.text, k->range, ExprContext::Store)) return false;
    }
    return true;
  }

  // ---- patterns ----

  // A value pattern's value or a mapping key: from 3.14 on `__debug__` stays a name there.
  bool visit_lookup(const Expr& e) {
    debug_is_name_ = v314();
    bool ok = visit_expr(e);
    debug_is_name_ = false;
    return ok;
  }

  bool visit_pattern(const Pattern& p) {
    Depth depth(*this, p.range);
    if (!depth.ok) return false;
    switch (p.kind) {
      case NodeKind::MatchStar: {
        const auto& n = p.as<MatchStar>();
        return !n.name.present() || add_def(n.name.text, kLocal, p.range);
      }
      case NodeKind::MatchValue:
        return visit_lookup(*p.as<MatchValue>().value);
      case NodeKind::MatchMapping: {
        const auto& n = p.as<MatchMapping>();
        for (const Expr* key : n.keys) {
          if (!visit_lookup(*key)) return false;
        }
        for (const Pattern* sub : n.patterns) {
          if (!visit_pattern(*sub)) return false;
        }
        return !n.rest.present() || add_def(n.rest.text, kLocal, p.range);
      }
      case NodeKind::MatchClass: {
        const auto& n = p.as<MatchClass>();
        if (!visit_expr(*n.cls)) return false;
        for (const Pattern* sub : n.arguments->patterns) {
          if (!visit_pattern(*sub)) return false;
        }
        if (v314()) {
          for (const PatternKeyword* k : n.arguments->keywords) {
            if (!check_name(k->attr.text, k->pattern->range, ExprContext::Store)) return false;
          }
        }
        for (const PatternKeyword* k : n.arguments->keywords) {
          if (!visit_pattern(*k->pattern)) return false;
        }
        return true;
      }
      case NodeKind::MatchAs: {
        const auto& n = p.as<MatchAs>();
        return visit_children(p) && (!n.name.present() || add_def(n.name.text, kLocal, p.range));
      }
      default:
        return visit_children(p);
    }
  }

  // ---- expressions ----

  bool visit_comprehension_clause(const Comprehension& c) {
    cur().comp_iter_target = true;
    bool ok = visit_expr(*c.target);
    cur().comp_iter_target = false;
    if (!ok) return false;
    cur().comp_iter_expr++;
    ok = visit_expr(*c.iter);
    cur().comp_iter_expr--;
    if (!ok || !visit_exprs(c.ifs)) return false;
    if (c.is_async) cur().coroutine = true;
    return true;
  }

  bool handle_comprehension(const Expr& e, TextRange loc, ComprehensionKind kind,
                            const NodeList<Comprehension*>& generators, const Expr* elt, const Expr* value) {
    if (!v313() && cur().can_see_class_scope) {
      return fail("Cannot use comprehension in annotation scope within class scope", loc);
    }
    const Comprehension& outermost = *generators[0];
    cur().comp_iter_expr++;
    bool ok = visit_expr(*outermost.iter);
    cur().comp_iter_expr--;
    if (!ok) return false;
    enter_block(BlockKind::Function, BlockRole::Function, &e);
    Block& b = cur();
    b.comprehension = kind;
    if (outermost.is_async) b.coroutine = true;
    if (!add_def(".0", kParam, loc)) return false;
    cur().comp_iter_target = true;
    ok = visit_expr(*outermost.target);
    cur().comp_iter_target = false;
    if (!ok || !visit_exprs(outermost.ifs)) return false;
    for (uint32_t i = 1; i < generators.size(); ++i) {
      if (!visit_comprehension_clause(*generators[i])) return false;
    }
    if (value && !visit_expr(*value)) return false;
    if (elt && !visit_expr(*elt)) return false;
    bool is_generator = kind == ComprehensionKind::Generator;
    cur().generator = is_generator;
    bool is_async = cur().coroutine && !is_generator;
    exit_block();
    if (v314() && is_async && !is_async_def() && cur().comprehension == ComprehensionKind::None) {
      return fail("asynchronous comprehension outside of an asynchronous function", loc);
    }
    if (is_async) cur().coroutine = true;
    return true;
  }

  bool handle_namedexpr(const NamedExpr& e) {
    if (cur().comp_iter_expr > 0) {
      return fail("assignment expression cannot be used in a comprehension iterable expression", e.range);
    }
    if (cur().comprehension != ComprehensionKind::None && !extend_namedexpr_scope(*e.target)) return false;
    return visit_expr(*e.value) && visit_expr(*e.target);
  }

  // An assignment expression in a comprehension binds in the nearest enclosing function or
  // module; class bodies and type scopes refuse it.
  bool extend_namedexpr_scope(const Expr& target) {
    const Name* name = target.if_is<Name>();
    if (name == nullptr) return true;
    std::string_view id = name->id;
    for (size_t i = stack_.size(); i-- > 0;) {
      BlockId bid = stack_[i];
      Block& b = blk(bid);
      if (b.comprehension != ComprehensionKind::None) {
        if (b.flags_of(mangled(id)) & kCompIter) {
          return fail(str_cat("assignment expression cannot rebind comprehension iteration variable '", id, "'"),
                      target.range);
        }
        continue;
      }
      if (b.kind == BlockKind::Function) {
        uint32_t in_scope = b.flags_of(mangled(id));
        if (!add_def(id, (in_scope & kGlobal) ? kGlobal : kNonlocal, target.range)) return false;
        record_directive(id, target.range);
        return add_def_helper(id, kLocal, bid, target.range, true);
      }
      if (b.kind == BlockKind::Module) {
        if (!add_def(id, kGlobal, target.range)) return false;
        record_directive(id, target.range);
        return add_def_helper(id, kGlobal, bid, target.range);
      }
      std::string_view where;
      switch (b.kind) {
        case BlockKind::Class: where = "in a class body"; break;
        case BlockKind::TypeParameters: where = "within the definition of a generic"; break;
        case BlockKind::TypeAlias: where = "in a type alias"; break;
        case BlockKind::TypeVariable: where = "in a TypeVar bound"; break;
        default: continue;  // annotation scopes are passed over
      }
      return fail(str_cat("assignment expression within a comprehension cannot be used ", where), target.range);
    }
    return true;
  }

  // Names and literals, the most common expressions, without the frame of the full visit
  // when they are not too deep (the depth guard would pass them).
  bool visit_expr(const Expr& e, const Call* call = nullptr) {
    if (depth_ < depth_limit_) {
      if (e.kind == NodeKind::Name) return visit_name(static_cast<const Name&>(e));
      if (is_literal_kind(e.kind)) return true;
    }
    return visit_expr_full(e, call);
  }

  bool visit_expr_full(const Expr& e, const Call* call) {
    Depth depth(*this, e.range);
    if (!depth.ok) return false;
    // Each kind that can be checked_by_code_walk notes it in its case (own_.checked).
    switch (e.kind) {
      case NodeKind::NamedExpr:
        if (!raise_if_annotation_block("named expression", e.range)) return false;
        return handle_namedexpr(e.as<NamedExpr>());
      case NodeKind::Lambda: {
        own_.checked = true;
        const auto& n = e.as<Lambda>();
        if (!v313() && cur().can_see_class_scope) {
          return fail("Cannot use lambda in annotation scope within class scope", e.range);
        }
        if (!visit_defaults(n.parameters)) return false;
        enter_block(BlockKind::Function, BlockRole::Function, &n);
        if (!visit_params(n.parameters) || !visit_expr(*n.body)) return false;
        exit_block();
        return true;
      }
      case NodeKind::GeneratorExp: {
        own_.checked = true;
        const auto& n = e.as<GeneratorExp>();
        return handle_comprehension(e, generator_range(n, call), ComprehensionKind::Generator, n.generators, n.elt,
                                    nullptr);
      }
      case NodeKind::ListComp: {
        own_.checked = true;
        const auto& n = e.as<ListComp>();
        return handle_comprehension(e, e.range, ComprehensionKind::List, n.generators, n.elt, nullptr);
      }
      case NodeKind::SetComp: {
        own_.checked = true;
        const auto& n = e.as<SetComp>();
        return handle_comprehension(e, e.range, ComprehensionKind::Set, n.generators, n.elt, nullptr);
      }
      case NodeKind::DictComp: {
        own_.checked = true;
        const auto& n = e.as<DictComp>();
        return handle_comprehension(e, e.range, ComprehensionKind::Dict, n.generators, n.key, n.value);
      }
      case NodeKind::Yield:
      case NodeKind::YieldFrom: {
        own_.checked = true;
        if (!raise_if_annotation_block("yield expression", e.range)) return false;
        if (!visit_children(e)) return false;
        cur().generator = true;
        if (cur().comprehension != ComprehensionKind::None) {
          return fail(str_cat("'yield' inside ", comprehension_word(cur().comprehension)), e.range);
        }
        return true;
      }
      case NodeKind::Await: {
        own_.checked = true;
        if (!raise_if_annotation_block("await expression", e.range)) return false;
        if (v314()) {
          if (!cur().function_like()) return fail("'await' outside function", e.range);
          if (!is_async_def() && cur().comprehension == ComprehensionKind::None) {
            return fail("'await' outside async function", e.range);
          }
        }
        if (!visit_children(e)) return false;
        cur().coroutine = true;
        return true;
      }
      case NodeKind::Call: {
        if (checked_by_code_walk(e)) own_.checked = true;
        const auto& n = e.as<Call>();
        if (!visit_expr(*n.func)) return false;
        for (const Expr* arg : n.arguments->args) {
          if (!visit_expr(*arg, &n)) return false;
        }
        if (v314() && !check_keywords(n.arguments->keywords)) return false;
        for (const Keyword* k : n.arguments->keywords) {
          if (!visit_expr(*k->value)) return false;
        }
        return true;
      }
      // Literals have nothing to check (and, but for strings' parts, no children).
      case NodeKind::StringLiteral:
      case NodeKind::BytesLiteral:
      case NodeKind::NumberLiteral:
      case NodeKind::BooleanLiteral:
      case NodeKind::NoneLiteral:
      case NodeKind::EllipsisLiteral:
        return true;
      case NodeKind::Attribute: {
        const auto& n = e.as<Attribute>();
        if (n.attr.text == "__debug__") own_.checked = true;  // checked_by_code_walk
        return visit_children(e) && (!v314() || check_name(n.attr.text, e.range, n.ctx));
      }
      case NodeKind::Name:
        return visit_name(e.as<Name>());
      case NodeKind::Starred:
        own_.checked = true;
        return visit_children(e);
      default:
        return visit_children(e);
    }
  }

  // Most names are loads in blocks that record none: they are answered inline.
  bool visit_name(const Name& n) {
    if (n.id == "__debug__") own_.checked = true;  // checked_by_code_walk
    if (n.ctx == ExprContext::Load && (!cur().records_bindings || (cur().comprehension == ComprehensionKind::None &&
                                                                    !recorded_name(n.id)))) {
      return true;  // (for `super` too: its `__class__` is no recorded name either)
    }
    return bind_name(n);
  }

  [[gnu::noinline]] bool bind_name(const Name& n) {
    if (cur().in_unevaluated_annotation) return true;
    // A load of `__debug__` is a constant before any symbol table sees it (no use to
    // precede a `global` or `nonlocal` statement).
    if (n.ctx == ExprContext::Load && n.id == "__debug__" && !debug_is_name_) return true;
    if (!add_def(n.id, n.ctx == ExprContext::Load ? kUse : kLocal, n.range, n.ctx)) return false;
    if (n.ctx == ExprContext::Load && cur().kind == BlockKind::Function && n.id == "super") {
      return add_def("__class__", kUse, n.range);
    }
    return true;
  }

  DeclarationTable& t_;
  PythonVersion target_;
  const FutureImports& futures_;
  std::string_view source_;
  uint32_t depth_limit_;
  std::vector<BlockId>& stack_ = t_.walk_stack_;  // the open blocks, innermost last
  Block* current_ = nullptr;  // the block on top of the stack (the deque keeps it in place)
  std::string_view private_name_;
  const Parameters* params_ = nullptr;  // the parameter list being bound
  FxHashSet<std::string_view> mangled_cache_;
  std::vector<std::string_view> param_keys_;  // see check_params_pairwise
  std::optional<CompileError> error_;
  uint32_t depth_ = 0;
  bool saw_nonlocal_ = false;
  bool debug_is_name_ = false;  // visiting a pattern's lookup (see visit_lookup)
  OwnExpressions own_;
  std::vector<std::string_view> recorded_names_;  // see choose_recorded_names
  uint64_t recorded_mask_ = 0;  // their name_bit
  bool filter_names_ = false;
  bool any_global_ = true;  // the module has a `global` statement
  bool record_all_ = true;  // ... a `nonlocal` one: every block records its bindings
};

std::optional<CompileError> check_declarations(const Module& module, PythonVersion target,
                                               const FutureImports& futures, std::string_view source,
                                               DeclarationTable& table) {
  DeclarationWalk walk(table, target, futures, source, module);
  if (std::optional<CompileError> error = walk.run(module)) return error;
  // Only a `nonlocal` statement can fail the resolution: a name that is both global and
  // nonlocal needs one, and assignment expressions always find their binding.
  if (!walk.saw_nonlocal()) return std::nullopt;
  return resolve_declarations(table, target);
}

}  // namespace tulo::compiler::syntax::declarations
