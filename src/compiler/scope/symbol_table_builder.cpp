#include "compiler/scope/symbol_table_builder.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/scope/mangling.h"
#include "python/walk.h"
#include "target/changes.h"
#include "target/mod.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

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

constexpr std::string_view kDebugName = "__debug__";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pass 1: the blocks and the flags of every name, in the order CPython's symbol table visits
// the tree.

class SymbolTableBuilder {
 public:
  SymbolTableBuilder(SymbolTable& table, NameInterner& interner, const SyntaxChecks* checks)
      : t_(table), interner_(interner), checks_(checks), depth_limit_(target::max_nesting_depth(table.version_)),
        depth_watch_(depth_watch_of(table.version_, depth_limit_)) {}

  void build(const Module& module) {
    t_.future_flags_ = future_flags_of(module);
    if (checks_ != nullptr) {
      // The future imports that count are those of the module's leading block, as the
      // checks read them (a later one is an error).
      t_.future_flags_ = (t_.future_flags_ & ~kFutureAnnotations) | (checks_->future_annotations ? kFutureAnnotations : 0);
    }
    future_annotations_ = (t_.future_flags_ & kFutureAnnotations) != 0;
    // The parser makes the module node last: its id bounds those of the nodes below it.
    t_.node_slot_count_ = module.node_id.raw() + 1;
    t_.node_slots_ = std::make_unique<SymbolTable::NodeSlot[]>(t_.node_slot_count_);
    // Modules have about one scope per 28 nodes: room for a few more, so that the blocks
    // (large records) rarely move.
    t_.blocks_.reserve(module.node_id.raw() / 20 + 4);
    // Room for about as many names as the interner was made for (see analyze_module), so that
    // the records rarely move.
    last_seen_.resize(std::max<size_t>(module.node_id.raw() / 16 + 32, interner_.size() + 1));
    enter_block(interner_.intern_str("top"), BlockKind::Module, BlockRole::Module, &module);
    if (checks_ != nullptr && checks_->future_annotations) hazard_ = true;
    check_docstring_hazard(module.body);
    visit_body(module.body);
    exit_block();
    // Before 3.14 the code generator refuses to bind `__debug__`: every binding of the name
    // (but an attribute's or a keyword's) is interned.
    if (seen_stars_ != allowed_stars_ || interner_.lookup(kDebugName) != kNoName) hazard_ = true;
    t_.code_checks_can_fail_ = hazard_;
    t_.nests_deeply_ = deep_;
  }

  std::optional<CompileError> error;
  // Whether the module has a `nonlocal` statement (only those fail the resolution), and the
  // declarations errors about a name point at (checks only).
  bool saw_nonlocal = false;
  std::vector<Directive> directives;

 private:
  // 3.14+ checks of `__debug__` bindings and asynchronous constructs.
  bool checks_314() const { return checks_314_; }

  // Records the first error; the walk goes on but enters no further statement or expression.
  [[gnu::noinline]] void fail(std::string_view message, TextRange range) {
    if (!error) error = CompileError::invalid_syntax(message, range);
  }

  Block& cur() { return *cur_; }
  BlockId cur_id() const { return stack_.back(); }
  Block& blk(BlockId id) { return t_.block(id); }

  NameId id_of(std::string_view text) { return interner_.intern_str(text); }

  void record_name(const Name& n, NameId id) {
    slot_of(n).name = id.raw();
  }

  SymbolTable::NodeSlot& slot_of(const Node& n) {
    uint32_t node = n.node_id.raw();
    // Sized from the module's node count at the start; only nodes made after the module (none
    // from the parser) grow it.
    if (node >= t_.node_slot_count_) [[unlikely]] grow_node_slots(node);
    return t_.node_slots_[node];
  }

  [[gnu::noinline]] void grow_node_slots(uint32_t node) {
    const uint32_t count = std::max(node + 1, 2 * t_.node_slot_count_);
    auto slots = std::make_unique<SymbolTable::NodeSlot[]>(count);
    std::copy_n(t_.node_slots_.get(), t_.node_slot_count_, slots.get());
    t_.node_slots_ = std::move(slots);
    t_.node_slot_count_ = count;
  }

  // ---- blocks ----

  BlockId enter_block(NameId name, BlockKind kind, BlockRole role, const Node* node) {
    BlockId id = BlockId::from_position(t_.blocks_.size());
    TULO_CHECK(id != kNoBlock, "too many scopes");
    t_.blocks_.emplace_back();
    sync_cur();  // the blocks may have moved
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
    SymbolTable::NodeSlot& slot = slot_of(*node);
    if (slot.block != 0) b.earlier_for_node = BlockId::from_raw(slot.block - 1);
    slot.block = id.raw() + 1;
    BlockId parent = b.parent;
    stack_.push_back(id);
    sync_cur();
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
    sync_cur();
  }

  void exit_block() {
    stack_.pop_back();
    sync_cur();
  }

  // Points `cur_` at the block on top of the stack, after the stack or the blocks changed.
  void sync_cur() { cur_ = stack_.empty() ? nullptr : &t_.blocks_[stack_.back().position()]; }

  // ---- names ----

  // Outside classes, and for names that do not start with "__", no name changes: only those
  // tests are inlined.
  NameId mangled(NameId plain) { return private_name_.empty() ? plain : mangled(plain, interner_.name(plain)); }
  // The same for a name whose text the caller has at hand.
  NameId mangled(NameId plain, std::string_view text) {
    return may_be_mangled(text, private_name_) ? mangled_in_class(plain) : plain;
  }

  [[gnu::noinline]] NameId mangled_in_class(NameId plain) {
    Block& b = cur();
    if (b.mangled_names && !b.mangled_names->contains(plain)) return plain;
    std::optional<std::string> m = mangle_private_name(interner_.name(plain), private_name_);
    return m ? interner_.intern_str(*m) : plain;
  }

  // `loc`: where an error about the binding points (the names the table makes itself never
  // fail).
  void add_def(NameId plain, uint32_t flag, TextRange loc = {}) {
    if (checks_314() && (flag & (kDefParam | kDefLocal | kDefImport)) != 0 && interner_.name(plain) == kDebugName) {
      fail("cannot assign to __debug__", loc);
    }
    if ((flag & kDefTypeParam) && cur().mangled_names) cur().mangled_names->insert(plain);
    add_def_helper(plain, flag, cur_id(), loc);
  }

  void add_def(std::string_view text, uint32_t flag, TextRange loc = {}) { add_def(id_of(text), flag, loc); }

  // Adds `flag` to the symbol of `plain`, stored as `name` (its mangled form), in block `b`
  // (`id`).
  [[gnu::always_inline]] void mark(Block& b, BlockId id, NameId plain, NameId name, uint32_t flag, TextRange loc) {
    if (name != plain) [[unlikely]] note_mangling(b, plain, name);
    Symbol& symbol = symbol_in(b, id, name);
    if (((symbol.flags & flag & (kDefParam | kDefTypeParam)) != 0 ||
         (b.comp_iter_target && ((symbol.flags | flag) & (kDefGlobal | kDefNonlocal)) != 0)) &&
        checks_ != nullptr) [[unlikely]] {
      refuse_binding(plain, symbol.flags, flag, loc);
    }
    symbol.flags |= flag | (b.comp_iter_target ? kDefCompIter : 0);
  }

  // A parameter or type parameter bound twice, or a comprehension's iteration variable that
  // an assignment expression binds outside it.
  [[gnu::noinline]] void refuse_binding(NameId plain, uint32_t existing, uint32_t flag, TextRange loc) {
    std::string_view text = interner_.name(plain);
    if (existing & flag & kDefParam) return fail(duplicate_parameter(text, loc), loc);
    if (existing & flag & kDefTypeParam) return fail(str_cat("duplicate type parameter '", text, "'"), loc);
    fail(str_cat("comprehension inner loop cannot rebind assignment expression target '", text, "'"), loc);
  }

  // A parameter written twice keeps this project's wording; two names that only mangling
  // makes equal keep CPython's ("argument" before 3.15).
  std::string duplicate_parameter(std::string_view name, TextRange loc) const {
    if (params_ != nullptr && written_earlier(*params_, name, loc.start)) return str_cat("Duplicate parameter \"", name, "\"");
    std::string_view word = target::says_parameter_in_errors(t_.version_) ? "parameter" : "argument";
    return str_cat("duplicate ", word, " '", name, "' in function definition");
  }

  void add_def_helper(NameId plain, uint32_t flag, BlockId target, TextRange loc = {}) {
    NameId name = mangled(plain);
    mark(blk(target), target, plain, name, flag, loc);
    if (flag & kDefParam) {
      blk(target).params.push_back(name);
    } else if (flag & kDefGlobal) {
      // A global declaration anywhere marks the name in the module's own table too.
      Block& top = blk(kModuleBlock);
      auto g = top.symbols.find(name);
      if (g != top.symbols.end()) {
        g->second.flags |= flag;
      } else {
        top.symbols.emplace(name, Symbol{flag, SymbolScope::None});
      }
    }
  }

  [[gnu::noinline]] static void note_mangling(Block& b, NameId plain, NameId name) {
    if (!b.mangling_set) b.mangling_set = std::make_unique<FxHashSet<uint64_t>>();
    if (b.mangling_set->insert(uint64_t{plain.raw()} << 32 | name.raw()).second) b.manglings.emplace_back(plain, name);
  }

  // The symbol of `name` in block `b` (`id`), added with no flags when the block lacks it.
  // Most look-ups repeat one of the last block that met the name: each name remembers that
  // block and its position there, which stays valid since no symbol is removed while building.
  // It also remembers how many blocks there were then: a name last met before block `id` was
  // made is not in it (every symbol of a block but the module's global declarations is added
  // here, and those follow a meeting in the declaring block), and is appended without a search.
  Symbol& symbol_in(Block& b, BlockId id, NameId name) {
    if (name.raw() >= last_seen_.size()) [[unlikely]] grow_last_seen(name);
    LastSeen& seen = last_seen_[name.raw()];
    if (seen.block == id) return b.symbols.at_position(seen.position);
    // A new name starts with no flags.
    const Symbol none{0, SymbolScope::None};
    auto it = seen.blocks <= id.raw() ? b.symbols.append_new(name, none) : b.symbols.try_emplace(name, none).first;
    seen = LastSeen{id, static_cast<uint32_t>(it - b.symbols.begin()), static_cast<uint32_t>(t_.blocks_.size())};
    return it->second;
  }

  // Room for `name` and the ids issued after it, at least doubling: new names come one by one.
  [[gnu::noinline]] void grow_last_seen(NameId name) {
    last_seen_.resize(std::max<size_t>({name.raw() + 1, interner_.size() + 1, 2 * last_seen_.size()}), LastSeen{});
  }

  uint32_t lookup_in(BlockId block, NameId plain) {
    const Symbol* s = blk(block).find(mangled(plain));
    return s == nullptr ? 0 : s->flags;
  }

  // ---- what the code generator's checks refuse ----

  // Past this weight of blocks around a statement (see block_weight_) a unit might hold more
  // statically nested blocks than the code generator allows.
  static constexpr uint32_t kBlockWeightLimit = 12;

  void enter_blocks(uint32_t weight) {
    block_weight_ += weight;
    if (block_weight_ > kBlockWeightLimit) [[unlikely]] hazard_ = true;
  }

  // The unit state of a class or function body, set for the body and restored after it.
  struct UnitState {
    uint32_t loop_depth;
    uint32_t block_weight;
    bool returns_value;
  };
  UnitState enter_unit() {
    UnitState outer{loop_depth_, block_weight_, returns_value_};
    loop_depth_ = 0;
    block_weight_ = 1;
    returns_value_ = false;
    return outer;
  }
  void exit_unit(const UnitState& outer) {
    loop_depth_ = outer.loop_depth;
    block_weight_ = outer.block_weight;
    returns_value_ = outer.returns_value;
  }

  // 3.13+: a docstring holding a lone surrogate cannot be encoded.
  void check_docstring_hazard(const StmtList& body) {
    if (!target::cleans_docstrings(t_.version_) || body.empty()) return;
    const auto* statement = body[0]->if_is<ExprStmt>();
    if (statement == nullptr) return;
    const auto* literal = statement->value->if_is<StringLiteral>();
    if (literal != nullptr && literal->has_surrogates) hazard_ = true;
  }

  // A keyword named `__debug__`, or two with one name.
  [[gnu::noinline]] void check_keyword_hazard(const NodeList<Keyword*>& keywords) {
    const size_t n = keywords.size();
    if (n > 16) {
      hazard_ = true;
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const Identifier& arg = keywords[i]->arg;
      if (!arg.present()) continue;
      if (arg.text == kDebugName) hazard_ = true;
      for (size_t j = i + 1; j < n; ++j) {
        if (keywords[j]->arg.present() && keywords[j]->arg.text == arg.text) hazard_ = true;
      }
    }
  }

  // The elements of a tuple or list display, counting its starred ones as they go.
  template <typename Display>
  void visit_elements(const Display& n) {
    uint32_t stars = 0;
    for (const Expr* v : n.elts) {
      stars += v->kind == NodeKind::Starred;
      visit_node(*v);
    }
    if (stars != 0) note_starred_elements(n.elts, n.ctx, stars);
  }

  // `stars` starred elements of a list or tuple in `ctx`: the code generator takes them in a
  // load, and in an assignment one, with fewer than 256 elements before it.
  [[gnu::noinline]] void note_starred_elements(const ExprList& elts, ExprContext ctx, uint32_t stars) {
    if (ctx == ExprContext::Del) return;
    allowed_stars_ += stars;
    if (ctx != ExprContext::Store) return;
    if (stars > 1) hazard_ = true;
    for (uint32_t i = 256; i < elts.size(); ++i) {
      if (elts[i]->kind == NodeKind::Starred) hazard_ = true;
    }
  }

  // Whether the current block is an `async def`.
  bool in_async_def() {
    const Block& b = cur();
    return b.role == BlockRole::Function && b.node->as<FunctionDef>().is_async;
  }

  // A `for` or `while` loop: its head, its body (in the loop) and its `else` clause.
  void visit_loop(const Stmt& s) {
    enter_blocks(1);
    if (const For* n = s.if_is<For>()) {
      visit_node(*n->target);
      visit_node(*n->iter);
      ++loop_depth_;
      visit_conditional_body(n->body);
      --loop_depth_;
      visit_conditional_body(n->orelse);
    } else {
      const auto& w = s.as<While>();
      visit_node(*w.test);
      ++loop_depth_;
      visit_conditional_body(w.body);
      --loop_depth_;
      visit_conditional_body(w.orelse);
    }
    block_weight_ -= 1;
  }

  // ---- depth guard ----

  struct DepthGuard {
    SymbolTableBuilder& b;
    bool ok;
    DepthGuard(SymbolTableBuilder& builder, TextRange range) : b(builder) {
      check_stack();
      ok = ++b.depth_ <= b.depth_watch_ && !b.error;
      if (!ok) [[unlikely]] ok = b.deep(range);
    }
    ~DepthGuard() { --b.depth_; }
  };

  // The depth past which the code generator's checks may fail, as they replay `finally` bodies
  // deeper than they are written (an eighth of the limit), or, from 3.14, from which some pass
  // of CPython's may run out of stack on the module (SymbolTable::nests_deeply).
  static uint32_t depth_watch_of(PythonVersion version, uint32_t limit) {
    const target::CompileStack* stack = target::compile_stack(version);
    return stack != nullptr ? std::min(limit / 8, stack->shallow_nesting()) : limit / 8;
  }

  // Kept out of line so that the guard, made for every node, stays small enough to inline.
  [[gnu::noinline]] void too_deep(TextRange range) {
    if (!error) error = CompileError::invalid_syntax(target::nesting_refusal(t_.version_), range);
  }

  // Past the watched depth (or after an error): whether the walk goes on. Within the target's
  // limit it does, but so deep a tree may be too deep for the code generator's checks.
  [[gnu::noinline]] bool deep(TextRange range) {
    if (error) return false;
    if (depth_ > depth_limit_) {
      too_deep(range);
      return false;
    }
    watched(depth_);
    return true;
  }

  // The same for visit_node's quick path, which takes one level less: whether it may be taken.
  [[gnu::noinline]] bool deep_quick() {
    if (error || depth_ >= depth_limit_) return false;
    watched(depth_ + 1);
    return true;
  }

  // Past the watched depth, at `depth`.
  void watched(uint32_t depth) {
    deep_ = true;
    if (depth > depth_limit_ / 8) hazard_ = true;
  }

  // ---- children ----

  // Statements, expressions and patterns go to their visits; the records between them
  // (clauses, items, cases, arguments, string parts, ...) hand on their own children, except
  // for the two that bind names.
  //
  // Names and literals, the most common nodes, are taken here, where they cost no saved
  // registers; the rest of the visit is out of line.
  void visit_node(const Node& n) {
    if (depth_ < depth_watch_ && !error) [[likely]] {
      if (n.kind == NodeKind::Name) return visit_name(static_cast<const Name&>(n));
      if (is_literal_kind(n.kind)) return;
    }
    visit_other_node(n);
  }

  [[gnu::noinline]] void visit_other_node(const Node& n) {
    check_stack();
    // Expressions that need nothing of their own (names, literals, attributes, calls,
    // operators, ...) without the depth guard's frame when they are not too deep: their
    // children are one level deeper.
    bool quick = depth_ < depth_watch_ && !error;
    if (!quick) [[unlikely]] quick = deep_quick();
    if (quick) {
      if (n.kind == NodeKind::Name) return visit_name(static_cast<const Name&>(n));
      if (is_literal_kind(n.kind)) return;
      if (is_expr_kind(n.kind) && !has_own_visit(n.kind)) {
        // What visit_expr does for them: their children, one level deeper.
        ++depth_;
        visit_plain_expr_children(static_cast<const Expr&>(n));
        --depth_;
        return;
      }
    }
    if (is_expr_kind(n.kind)) return visit_expr(static_cast<const Expr&>(n));
    if (is_stmt_kind(n.kind)) return visit_stmt(static_cast<const Stmt&>(n));
    if (is_pattern_kind(n.kind)) return visit_pattern(static_cast<const Pattern&>(n));
    switch (n.kind) {
      case NodeKind::ExceptHandler: {
        // The name is bound after the type is evaluated and before the body.
        const auto& h = n.as<ExceptHandler>();
        if (h.type) visit_expr(*h.type);
        if (h.name.present()) add_def(h.name.text, kDefLocal, h.range);
        visit_conditional_body(h.body);
        return;
      }
      case NodeKind::Alias:
        visit_alias(n.as<Alias>(), nullptr);
        return;
      case NodeKind::Interpolation:
      case NodeKind::FormatSpec: {
        // CPython's tree holds an expression node for each field of an f-string (its
        // formatted value) and for each format spec (a joined string): a level each.
        DepthGuard guard(*this, n.range);
        if (!guard.ok) return;
        visit_children(n);
        return;
      }
      default:
        visit_children(n);
        return;
    }
  }

  // The children of an expression that needs nothing of its own, in the symbol table's order
  // (python/walk.h): the common kinds directly, the others through the general walk.
  [[gnu::always_inline]] void visit_plain_expr_children(const Expr& e) {
    switch (e.kind) {
      case NodeKind::Attribute: {
        const auto& n = static_cast<const Attribute&>(e);
        visit_node(*n.value);
        if (n.ctx != ExprContext::Load) [[unlikely]] {
          if (checks_314()) check_debug_target(n.attr.text, n.ctx, n.range);
          if (n.attr.text == kDebugName) hazard_ = true;
        }
        return;
      }
      case NodeKind::Call: {
        const auto& n = static_cast<const Call&>(e);
        visit_node(*n.func);
        if (const Arguments* a = n.arguments) {
          for (const Expr* arg : a->args) {
            // A generator expression as the sole argument takes the call's parentheses.
            if (arg->kind == NodeKind::GeneratorExp) [[unlikely]] {
              visit_expr(*arg, &n);
            } else {
              allowed_stars_ += arg->kind == NodeKind::Starred;
              visit_node(*arg);
            }
          }
          if (!a->keywords.empty()) {
            if (checks_314()) check_keywords(a->keywords);
            check_keyword_hazard(a->keywords);
          }
          for (const Keyword* k : a->keywords) visit_node(*k->value);
        }
        return;
      }
      case NodeKind::Subscript: {
        const auto& n = static_cast<const Subscript&>(e);
        visit_node(*n.value);
        if (n.slice) visit_node(*n.slice);
        return;
      }
      case NodeKind::BinOp: {
        const auto& n = static_cast<const BinOp&>(e);
        visit_node(*n.left);
        visit_node(*n.right);
        return;
      }
      case NodeKind::Compare: {
        const auto& n = static_cast<const Compare&>(e);
        visit_node(*n.left);
        for (const Expr* c : n.comparators) visit_node(*c);
        return;
      }
      case NodeKind::BoolOp:
        for (const Expr* v : static_cast<const BoolOp&>(e).values) visit_node(*v);
        return;
      case NodeKind::UnaryOp:
        visit_node(*static_cast<const UnaryOp&>(e).operand);
        return;
      case NodeKind::Tuple:
        visit_elements(static_cast<const Tuple&>(e));
        return;
      case NodeKind::List:
        visit_elements(static_cast<const List&>(e));
        return;
      case NodeKind::Set:
        for (const Expr* v : static_cast<const Set&>(e).elts) {
          allowed_stars_ += v->kind == NodeKind::Starred;
          visit_node(*v);
        }
        return;
      case NodeKind::Starred:
        ++seen_stars_;
        visit_node(*static_cast<const Starred&>(e).value);
        return;
      default:
        visit_children(e);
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
    b.params.reserve(b.params.size() + p->posonlyargs.size() + p->args.size() + p->kwonlyargs.size() +
                     (p->vararg ? 1 : 0) + (p->kwarg ? 1 : 0));
    params_ = p;
    for (const ParameterWithDefault* a : p->posonlyargs) add_def(a->parameter->name.text, kDefParam, a->parameter->range);
    for (const ParameterWithDefault* a : p->args) add_def(a->parameter->name.text, kDefParam, a->parameter->range);
    for (const ParameterWithDefault* a : p->kwonlyargs) add_def(a->parameter->name.text, kDefParam, a->parameter->range);
    if (p->vararg) {
      add_def(p->vararg->name.text, kDefParam, p->vararg->range);
      cur().varargs = true;
    }
    if (p->kwarg) {
      add_def(p->kwarg->name.text, kDefParam, p->kwarg->range);
      cur().varkeywords = true;
    }
    params_ = nullptr;
    Block& c = cur();
    c.posonlyargcount = p->posonlyargs.size();
    c.argcount = p->posonlyargs.size() + p->args.size();
    c.kwonlyargcount = p->kwonlyargs.size();
  }

  void visit_arg_annotations(const NodeList<ParameterWithDefault*>& args) {
    for (const ParameterWithDefault* a : args) {
      if (a->parameter->annotation) visit_expr(*a->parameter->annotation);
    }
  }

  // The parameters' annotations in the order they are evaluated.
  void visit_parameter_annotations(const Parameters& p) {
    visit_arg_annotations(p.posonlyargs);
    visit_arg_annotations(p.args);
    if (p.vararg && p.vararg->annotation) visit_expr(*p.vararg->annotation);
    if (p.kwarg && p.kwarg->annotation) visit_expr(*p.kwarg->annotation);
    visit_arg_annotations(p.kwonlyargs);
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
    if (target::defers_annotations(t_.version_)) {
      bool in_class = cur().can_see_class_scope;
      bool class_block = cur().kind == BlockKind::Class;
      // Without annotations the scope is never compiled, and holds only its `.format`
      // parameter and, directly in a class body, a use of `__classdict__`: it is not made.
      // What that use does is left to the analysis of the class (see
      // Block::unmade_annotations_read_classdict). Inside a type-parameter or annotation
      // scope of a class the scope is made, for the name it passes through those.
      if (!in_class && !has_any_annotation(p, def.returns)) {
        if (class_block && !future_annotations_) blk(function_block).unmade_annotations_read_classdict = true;
        return;
      }
      BlockId ann = enter_block(well_known::kAnnotate, BlockKind::Annotation, BlockRole::Annotations, &def);
      blk(function_block).annotation_block = ann;
      add_format_parameter();
      if (in_class || class_block) {
        cur().can_see_class_scope = true;
        add_def(well_known::kClassDict, kUse);
      }
      if (p) visit_parameter_annotations(*p);
      if (def.returns) visit_expr(*def.returns);
      blk(ann).has_annotations = has_any_annotation(p, def.returns);
      exit_block();
      return;
    }
    bool placeholder = future_annotations_;
    if (placeholder) {
      enter_block(id_of("_annotation"), BlockKind::Annotation, BlockRole::Annotations, &def);
    }
    if (p) visit_parameter_annotations(*p);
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
    if (!target::defers_annotations(t_.version_)) {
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
    // Module annotations always count as conditional (the module may run only in part), a
    // class body's only inside a compound statement.
    if (((owner.kind == BlockKind::Class && owner.in_conditional_block) || owner.kind == BlockKind::Module) &&
        !owner.has_conditional_annotations) {
      owner.has_conditional_annotations = true;
      add_def(well_known::kConditionalAnnotations, kUse);
    }
    BlockId owner_id = cur_id();
    if (owner.kind == BlockKind::Function) {
      // A function's own annotations are never evaluated: their names are not walked, but
      // the lambdas and comprehensions in them are, in a block of the function's own.
      if (owner.local_annotation_block == kNoBlock) {
        BlockId ann = enter_block(well_known::kAnnotate, BlockKind::Annotation, BlockRole::Annotations, &annotation);
        blk(owner_id).local_annotation_block = ann;
        add_format_parameter();
      } else {
        enter_existing_block(owner.local_annotation_block);
      }
      cur().in_unevaluated_annotation = true;
      visit_expr(annotation);
      cur().in_unevaluated_annotation = false;
      exit_block();
      return;
    }
    if (owner.annotation_block == kNoBlock) {
      BlockKind owner_kind = owner.kind;
      BlockId ann = enter_block(well_known::kAnnotate, BlockKind::Annotation, BlockRole::Annotations, owner.node);
      blk(owner_id).annotation_block = ann;
      add_format_parameter();
      if (owner_kind == BlockKind::Class && !future_annotations_) {
        cur().can_see_class_scope = true;
        add_def(well_known::kClassDict, kUse);
      }
    } else {
      enter_existing_block(owner.annotation_block);
    }
    visit_expr(annotation);
    exit_block();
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
      if (class_scope) note_code_load(well_known::kDotTypeParams);  // for the generic base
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
    if (target::lazy_values_take_format(t_.version_)) add_format_parameter();
    cur().can_see_class_scope = in_class;
    if (in_class) add_def(well_known::kClassDict, kUse);
    visit_expr(*e);
    exit_block();
  }

  void visit_type_params(const TypeParams& tps) {
    for (const TypeParam* tp : tps.items) {
      DepthGuard guard(*this, tp->range);
      if (!guard.ok) return;
      NameId name = id_of(tp->name.text);
      if (tp->default_value != nullptr) hazard_ = true;
      add_def(name, kDefTypeParam | kDefLocal, tp->range);
      // Refused since 3.12.9 (3.12's targeted release has it too).
      if (checks_ != nullptr && name == well_known::kClassDict) {
        fail("reserved name '__classdict__' cannot be used for type parameter", tp->range);
      }
      if (tp->is<TypeVar>()) visit_type_param_expr(tp->bound, name, *tp, BlockRole::TypeVariableBound);
      if (target::has_type_parameter_defaults(t_.version_))
        visit_type_param_expr(tp->default_value, name, *tp, BlockRole::TypeVariableDefault);
    }
  }

  void visit_stmt(const Stmt& s) {
    DepthGuard guard(*this, s.range);
    if (!guard.ok) return;
    switch (s.kind) {
      case NodeKind::FunctionDef:
        return visit_function_def(s.as<FunctionDef>());
      case NodeKind::ClassDef:
        return visit_class_def(s.as<ClassDef>());
      case NodeKind::TypeAlias:
        return visit_type_alias(s.as<TypeAlias>());
      case NodeKind::AnnAssign:
        return visit_ann_assign(s.as<AnnAssign>());
      case NodeKind::Global:
        for (const Identifier& name : s.as<Global>().names) declare(name, s.range, false);
        return;
      case NodeKind::Nonlocal:
        saw_nonlocal = true;
        for (const Identifier& name : s.as<Nonlocal>().names) declare(name, s.range, true);
        return;
      // The common statements whose children need nothing of their own, directly.
      case NodeKind::ExprStmt:
        visit_node(*static_cast<const ExprStmt&>(s).value);
        return;
      case NodeKind::Assign: {
        const auto& n = static_cast<const Assign&>(s);
        for (const Expr* target : n.targets) visit_node(*target);
        visit_node(*n.value);
        return;
      }
      case NodeKind::Return:
        if (!cur().function_like()) hazard_ = true;
        if (const Expr* value = static_cast<const Return&>(s).value) {
          returns_value_ = true;
          visit_node(*value);
        }
        return;
      case NodeKind::Break:
      case NodeKind::Continue:
        if (loop_depth_ == 0) hazard_ = true;
        return;
      case NodeKind::While:
        visit_loop(s);
        return;
      case NodeKind::Match:
        hazard_ = true;
        visit_children(s);
        return;
      case NodeKind::If: {
        // An `elif` is an `if` statement in the `else` branch of the one before it: each sits
        // one level deeper than the one before, and the statements of a final `else` sit with
        // the last.
        const auto& n = static_cast<const If&>(s);
        visit_node(*n.test);
        visit_conditional_body(n.body);
        const uint32_t outer = depth_;
        for (const ElifElseClause* clause : n.clauses) {
          if (clause->test) {
            if (++depth_ > depth_watch_) [[unlikely]] {
              if (depth_ > depth_limit_) {
                too_deep(clause->range);
                break;
              }
              watched(depth_);
            }
            visit_node(*clause->test);
          }
          visit_conditional_body(clause->body);
        }
        depth_ = outer;
        return;
      }
      case NodeKind::For:
        if (s.as<For>().is_async) {
          if (checks_314() && !is_async_def()) fail("'async for' outside async function", s.range);
          if (!in_async_def()) hazard_ = true;
        }
        visit_loop(s);
        return;
      case NodeKind::With: {
        const auto& n = s.as<With>();
        if (n.is_async) {
          if (checks_314() && !is_async_def()) fail("'async with' outside async function", s.range);
          if (!in_async_def()) hazard_ = true;
        }
        const auto weight = static_cast<uint32_t>(n.items.size());
        enter_blocks(weight);
        visit_children(s);
        block_weight_ -= weight;
        return;
      }
      case NodeKind::Try: {
        const auto& n = s.as<Try>();
        if (n.is_star) hazard_ = true;
        for (size_t i = 0; i + 1 < n.handlers.size(); ++i) {
          if (n.handlers[i]->type == nullptr) hazard_ = true;
        }
        bool saved = cur().in_try;
        cur().in_try = true;
        enter_blocks(3);
        // The order decides which declaration or use of a name comes first, which error is
        // met first, and the order of the blocks the parts open.
        const bool else_first = target::reads_try_else_before_handlers(t_.version_);
        visit_conditional_body(n.body);
        if (else_first) visit_conditional_body(n.orelse);
        for (const ExceptHandler* h : n.handlers) visit_node(*h);
        if (!else_first) visit_conditional_body(n.orelse);
        visit_conditional_body(n.finalbody);
        block_weight_ -= 3;
        cur().in_try = saved;
        return;
      }
      case NodeKind::Import: {
        const auto& n = s.as<Import>();
        if (n.is_lazy && checks_ != nullptr && target::checks_lazy_imports(t_.version_))
          check_lazy_import(s, false, false);
        for (const Alias* a : n.names) visit_alias(*a, nullptr);
        return;
      }
      case NodeKind::ImportFrom:
        return visit_import_from(s.as<ImportFrom>());
      default:
        visit_children(s);
        return;
    }
  }

  // One name of a `global` or `nonlocal` statement.
  void declare(const Identifier& id, TextRange loc, bool nonlocal) {
    NameId name = id_of(id.text);
    if (checks_ != nullptr) {
      uint32_t flags = lookup_in(cur_id(), name);
      if (flags & (kDefParam | kDefLocal | kUse | kDefAnnot)) [[unlikely]] {
        std::string_view keyword = nonlocal ? "nonlocal" : "global";
        if (flags & kDefParam) {
          fail(str_cat("name '", id.text, "' is parameter and ", keyword), loc);
        } else if (flags & kUse) {
          fail(str_cat("name '", id.text, "' is used prior to ", keyword, " declaration"), loc);
        } else if (flags & kDefAnnot) {
          fail(str_cat("annotated name '", id.text, "' can't be ", keyword), loc);
        } else {
          fail(str_cat("name '", id.text, "' is assigned to before ", keyword, " declaration"), loc);
        }
      }
      record_directive(name, loc);
    }
    add_def(name, nonlocal ? kDefNonlocal : kDefGlobal, loc);
  }

  void record_directive(NameId plain, TextRange loc) {
    directives.push_back(Directive{cur_id().raw(), mangled(plain).raw(), loc});
  }

  // 3.14+: `async for`, `async with` (and `await`) only in an `async def`.
  bool is_async_def() { return cur().kind == BlockKind::Function && cur().coroutine; }

  // 3.15: where a `lazy` import may not stand. A `try` statement of the block is named before
  // the function or class the block is.
  void check_lazy_import(const Stmt& s, bool from, bool star) {
    std::string_view word = from ? "lazy from ... import" : "lazy import";
    const Block& b = cur();
    if (b.in_try) return fail(str_cat(word, " not allowed inside try/except blocks"), s.range);
    if (b.kind == BlockKind::Function) return fail(str_cat(word, " not allowed inside functions"), s.range);
    if (b.kind == BlockKind::Class) return fail(str_cat(word, " not allowed inside classes"), s.range);
    if (star) fail("lazy from ... import * is not allowed", s.range);
  }

  void visit_import_from(const ImportFrom& n) {
    if (n.is_lazy && checks_ != nullptr && target::checks_lazy_imports(t_.version_)) {
      bool star = !n.names.empty() && n.names[0]->name.text == "*";
      check_lazy_import(n, true, star);
    }
    for (const Alias* a : n.names) visit_alias(*a, &n);
    // 3.14+: a `from __future__` import after the module's leading block of them.
    if (checks_ != nullptr && is_late_future_import(n, checks_->last_future_import, t_.version_)) {
      if (checks_314()) fail("from __future__ imports must occur at the beginning of the file", n.range);
      hazard_ = true;
    }
  }

  // 3.14+: `__debug__` cannot be bound or deleted.
  void check_debug_target(std::string_view name, ExprContext ctx, TextRange loc) {
    if (name != kDebugName) return;
    if (ctx == ExprContext::Store) fail("cannot assign to __debug__", loc);
    if (ctx == ExprContext::Del) fail("cannot delete __debug__", loc);
  }

  // 3.14+: nor passed as a keyword.
  void check_keywords(const NodeList<Keyword*>& keywords) {
    for (const Keyword* k : keywords) {
      if (k->arg.present()) check_debug_target(k->arg.text, ExprContext::Store, k->range);
    }
  }

  // `yield`, `await` and assignment expressions are refused inside annotation scopes.
  void refuse_in_annotation_scope(std::string_view what, TextRange loc) {
    const Block& b = cur();
    std::string_view where;
    switch (b.kind) {
      case BlockKind::Annotation: where = "an annotation"; break;
      case BlockKind::TypeVariable:
        where = target::describes_type_variable_scopes(t_.version_) ? type_variable_info(b)
                                                                    : std::string_view("a TypeVar bound");
        break;
      case BlockKind::TypeAlias: where = "a type alias"; break;
      case BlockKind::TypeParameters: where = "the definition of a generic"; break;
      default: return;
    }
    fail(str_cat(what, " cannot be used within ", where), loc);
  }

  // 3.13+: what a type-variable block evaluates, as CPython's messages name it.
  static std::string_view type_variable_info(const Block& b) {
    const auto& tp = static_cast<const TypeParam&>(*b.node);
    if (b.role == BlockRole::TypeVariableBound) {
      return tp.is<TypeVar>() && tp.bound != nullptr && tp.bound->is<Tuple>() ? "a TypeVar constraint" : "a TypeVar bound";
    }
    if (tp.is<TypeVarTuple>()) return "a TypeVarTuple default";
    if (tp.is<ParamSpec>()) return "a ParamSpec default";
    return "a TypeVar default";
  }

  [[gnu::noinline]] void visit_function_def(const FunctionDef& n) {
    NameId name = id_of(n.name.text);
    add_def(name, kDefLocal, definition_range(n));
    visit_defaults(n.parameters);
    visit_kw_defaults(n.parameters);
    for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
    if (n.type_params) {
      // The parser always gives a function a (possibly empty) list of defaults, so the
      // scope always has ".defaults"; its argument count says what is really passed.
      bool defaults = has_defaults(n.parameters);
      bool kwdefaults = has_kw_defaults(n.parameters);
      enter_type_param_block(name, &n, true, kwdefaults, false);
      cur().argcount = (defaults ? 1 : 0) + (kwdefaults ? 1 : 0);
      visit_type_params(*n.type_params);
    }
    // The function's block is made before its annotations are visited (so that 3.14+
    // can link the two) but is entered after them.
    BlockId fn = create_detached_function(n, name);
    visit_annotations(n, fn);
    attach_and_enter(fn);
    if (n.is_async) cur().coroutine = true;
    visit_params(n.parameters);
    const UnitState outer = enter_unit();
    check_docstring_hazard(n.body);
    visit_body(n.body);
    if (returns_value_ && cur().coroutine && cur().generator) hazard_ = true;
    exit_unit(outer);
    exit_block();
    if (n.type_params) exit_block();
  }

  // Where an error about a definition's name points.
  TextRange definition_range(const Stmt& s) const {
    return checks_ != nullptr ? statement_range(s, checks_->source) : s.range;
  }

  [[gnu::noinline]] void visit_class_def(const ClassDef& n) {
    NameId name = id_of(n.name.text);
    add_def(name, kDefLocal, definition_range(n));
    for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
    std::string_view saved_private = private_name_;
    if (n.type_params) {
      enter_type_param_block(name, &n, false, false, true);
      private_name_ = n.name.text;
      cur().private_name = private_name_;
      cur().mangled_names = std::make_shared<FxHashSet<NameId>>();
      visit_type_params(*n.type_params);
    }
    if (n.arguments) {
      for (const Expr* base : n.arguments->args) {
        allowed_stars_ += base->kind == NodeKind::Starred;
        visit_expr(*base);
      }
      if (checks_314()) check_keywords(n.arguments->keywords);
      if (!n.arguments->keywords.empty()) check_keyword_hazard(n.arguments->keywords);
      for (const Keyword* k : n.arguments->keywords) visit_expr(*k->value);
    }
    private_name_ = n.name.text;
    enter_block(name, BlockKind::Class, BlockRole::Class, &n);
    if (n.type_params) {
      add_def(well_known::kTypeParams, kDefLocal);
      add_def(well_known::kDotTypeParams, kUse);
    }
    const UnitState outer = enter_unit();
    check_docstring_hazard(n.body);
    visit_body(n.body);
    exit_unit(outer);
    exit_block();
    if (n.type_params) exit_block();
    private_name_ = saved_private;
  }

  [[gnu::noinline]] void visit_type_alias(const TypeAlias& n) {
    visit_expr(*n.name);
    NameId name = id_of(n.name->as<Name>().id);
    bool in_class = cur().kind == BlockKind::Class;
    if (n.type_params) {
      enter_type_param_block(name, &n, false, false, false);
      visit_type_params(*n.type_params);
    }
    enter_block(name, BlockKind::TypeAlias, BlockRole::TypeAliasValue, &n);
    if (target::lazy_values_take_format(t_.version_)) add_format_parameter();
    cur().can_see_class_scope = in_class;
    if (in_class) add_def(well_known::kClassDict, kUse);
    visit_expr(*n.value);
    exit_block();
    if (n.type_params) exit_block();
  }

  [[gnu::noinline]] void visit_ann_assign(const AnnAssign& n) {
    cur().has_annotated_assignment = true;
    if (n.simple && n.target->is<Name>()) cur().has_simple_annotated_assignment = true;
    if (const Name* target = n.target->if_is<Name>()) {
      NameId name = id_of(target->id);
      if (checks_ != nullptr && n.simple && cur_id() != kModuleBlock) {
        uint32_t flags = lookup_in(cur_id(), name);
        if (flags & (kDefGlobal | kDefNonlocal)) {
          std::string_view message = (flags & kDefGlobal) ? "' can't be global" : "' can't be nonlocal";
          fail(str_cat("annotated name '", target->id, message), n.range);
        }
      }
      if (n.simple) {
        add_def(name, kDefAnnot | kDefLocal, target->range);
      } else if (n.value) {
        add_def(name, kDefLocal, target->range);
      }
    } else {
      // The index of a subscript target without a value is evaluated piece by piece.
      if (n.value == nullptr && n.target->is<Subscript>()) hazard_ = true;
      visit_expr(*n.target);
    }
    BlockId owner = cur_id();
    bool conditional = cur().in_conditional_block;
    const bool compiled = n.simple && n.target->is<Name>();
    const bool class_owner = cur().kind == BlockKind::Class;
    if (target::tracks_conditional_annotations(t_.version_) && class_owner) {
      // The first conditional annotation of the class's `__annotate__` tests the class's set of
      // them before its value: what was loaded before then is read first.
      const BlockId ann = cur().annotation_block;
      if (compiled && conditional && ann != kNoBlock && !blk(ann).reads_conditional_annotations) {
        for (const auto& [name, symbol] : blk(ann).symbols) {
          if (symbol.loaded_by_code) blk(ann).loaded_before_conditional_read.push_back(name);
        }
      }
      in_uncompiled_annotation_ = !compiled;
    }
    visit_annotation(*n.annotation);
    in_uncompiled_annotation_ = false;
    if (target::defers_annotations(t_.version_) && compiled && blk(owner).annotation_block != kNoBlock &&
        (blk(owner).kind == BlockKind::Module || blk(owner).kind == BlockKind::Class)) {
      Block& ann = blk(blk(owner).annotation_block);
      ann.has_annotations = true;
      if (conditional && blk(owner).kind == BlockKind::Class) ann.reads_conditional_annotations = true;
    }
    if (n.value) visit_expr(*n.value);
  }

  // The block of a `def`, made as a child of the current block but not entered yet.
  BlockId create_detached_function(const FunctionDef& n, NameId name) {
    BlockId id = enter_block(name, BlockKind::Function, BlockRole::Function, &n);
    exit_block();
    // Children are listed when the block is entered (after the annotations' block).
    Block& parent = cur();
    parent.children.pop_back();
    return id;
  }

  void attach_and_enter(BlockId id) {
    cur().children.push_back(id);
    stack_.push_back(id);
    sync_cur();
  }

  void visit_alias(const Alias& a, const ImportFrom* from) {
    std::string_view name = a.asname.present() ? a.asname.text : a.name.text;
    if (name == "*") {
      if (checks_ != nullptr && cur().kind != BlockKind::Module) {
        std::string module(from != nullptr ? from->level : 0, '.');
        if (from != nullptr && from->module.present()) module += from->module.text;
        fail(str_cat("`from ", module, " import *` only allowed at module level"), a.range);
      }
      return;
    }
    size_t dot = name.find('.');
    std::string_view store = dot == std::string_view::npos ? name : name.substr(0, dot);
    add_def(store, kDefImport, a.range);
  }

  // ---- patterns ----

  // A value pattern's value or a mapping key: from 3.14 on `__debug__` stays a name there.
  void visit_lookup(const Expr& e) {
    debug_is_name_ = target::debug_is_a_name_in_patterns(t_.version_);
    visit_expr(e);
    debug_is_name_ = false;
  }

  void visit_pattern(const Pattern& p) {
    DepthGuard guard(*this, p.range);
    if (!guard.ok) return;
    switch (p.kind) {
      case NodeKind::MatchStar: {
        const auto& n = p.as<MatchStar>();
        if (n.name.present()) add_def(n.name.text, kDefLocal, p.range);
        return;
      }
      case NodeKind::MatchValue:
        visit_lookup(*p.as<MatchValue>().value);
        return;
      case NodeKind::MatchMapping: {
        const auto& n = p.as<MatchMapping>();
        for (const Expr* key : n.keys) visit_lookup(*key);
        for (const Pattern* sub : n.patterns) visit_pattern(*sub);
        if (n.rest.present()) add_def(n.rest.text, kDefLocal, p.range);
        return;
      }
      case NodeKind::MatchClass: {
        const auto& n = p.as<MatchClass>();
        visit_expr(*n.cls);
        for (const Pattern* sub : n.arguments->patterns) visit_pattern(*sub);
        if (checks_314()) {
          for (const PatternKeyword* k : n.arguments->keywords) {
            check_debug_target(k->attr.text, ExprContext::Store, k->pattern->range);
          }
        }
        for (const PatternKeyword* k : n.arguments->keywords) visit_pattern(*k->pattern);
        return;
      }
      case NodeKind::MatchAs: {
        const auto& n = p.as<MatchAs>();
        visit_children(p);
        if (n.name.present()) add_def(n.name.text, kDefLocal, p.range);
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
    if (c.is_async) {
      cur().coroutine = true;
      hazard_ = true;
    }
  }

  void handle_comprehension(const Expr& e, TextRange loc, ComprehensionKind kind, std::string_view name,
                            const NodeList<Comprehension*>& generators, const Expr* elt,
                            const Expr* value) {
    if (generators.empty()) return;
    if (checks_ != nullptr && target::refuses_comprehensions_in_class_type_scopes(t_.version_) &&
        cur().can_see_class_scope) {
      fail("Cannot use comprehension in annotation scope within class scope", loc);
    }
    const Comprehension& outermost = *generators[0];
    if (outermost.is_async) hazard_ = true;
    if (generators.size() > depth_watch_) [[unlikely]] deep_ = true;
    cur().comp_iter_expr++;
    visit_expr(*outermost.iter);
    cur().comp_iter_expr--;
    enter_blocks(1);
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
    block_weight_ -= 1;
    if (checks_314() && is_async && !is_async_def() && cur().comprehension == ComprehensionKind::None) {
      fail("asynchronous comprehension outside of an asynchronous function", loc);
    }
    if (is_async) cur().coroutine = true;
  }

  void handle_namedexpr(const NamedExpr& e) {
    if (checks_ != nullptr && cur().comp_iter_expr > 0) {
      fail("assignment expression cannot be used in a comprehension iterable expression", e.range);
    }
    if (cur().comprehension != ComprehensionKind::None) extend_namedexpr_scope(*e.target);
    visit_expr(*e.value);
    visit_expr(*e.target);
  }

  // An assignment expression in a comprehension binds in the nearest enclosing function or
  // module; class bodies and type scopes refuse it.
  void extend_namedexpr_scope(const Expr& target) {
    const Name* name = target.if_is<Name>();
    if (name == nullptr) return;
    NameId plain = id_of(name->id);
    for (size_t i = stack_.size(); i-- > 0;) {
      BlockId id = stack_[i];
      Block& b = blk(id);
      if (b.comprehension != ComprehensionKind::None) {
        if (checks_ != nullptr && (lookup_in(id, plain) & kDefCompIter)) {
          return fail(str_cat("assignment expression cannot rebind comprehension iteration variable '", name->id, "'"),
                      target.range);
        }
        continue;
      }
      if (b.kind == BlockKind::Function) {
        uint32_t in_scope = lookup_in(id, plain);
        add_def(plain, (in_scope & kDefGlobal) ? kDefGlobal : kDefNonlocal, target.range);
        if (checks_ != nullptr) record_directive(plain, target.range);
        add_def_helper(plain, kDefLocal, id, target.range);
        return;
      }
      if (b.kind == BlockKind::Module) {
        add_def(plain, kDefGlobal, target.range);
        if (checks_ != nullptr) record_directive(plain, target.range);
        add_def_helper(plain, kDefGlobal, id, target.range);
        return;
      }
      std::string_view where;
      switch (b.kind) {
        case BlockKind::Class: where = "in a class body"; break;
        case BlockKind::TypeParameters: where = "within the definition of a generic"; break;
        case BlockKind::TypeAlias: where = "in a type alias"; break;
        case BlockKind::TypeVariable: where = "in a TypeVar bound"; break;
        default: continue;  // annotation scopes are looked through
      }
      if (checks_ != nullptr) fail(str_cat("assignment expression within a comprehension cannot be used ", where), target.range);
      return;
    }
  }

  // `call`: the call a generator expression is an argument of.
  void visit_expr(const Expr& e, const Call* call = nullptr) {
    DepthGuard guard(*this, e.range);
    if (!guard.ok) return;
    switch (e.kind) {
      case NodeKind::NamedExpr:
        if (checks_ != nullptr) refuse_in_annotation_scope("named expression", e.range);
        handle_namedexpr(e.as<NamedExpr>());
        return;
      case NodeKind::Lambda: {
        const auto& n = e.as<Lambda>();
        if (checks_ != nullptr && target::refuses_comprehensions_in_class_type_scopes(t_.version_) &&
            cur().can_see_class_scope) {
          fail("Cannot use lambda in annotation scope within class scope", e.range);
        }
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
        // As the sole argument of a call without its own parentheses it takes the call's.
        TextRange loc = n.parenthesized || call == nullptr ? e.range : call->arguments->range;
        handle_comprehension(e, loc, ComprehensionKind::Generator, "<genexpr>", n.generators, n.elt, nullptr);
        return;
      }
      case NodeKind::ListComp: {
        const auto& n = e.as<ListComp>();
        handle_comprehension(e, e.range, ComprehensionKind::List, "<listcomp>", n.generators, n.elt, nullptr);
        return;
      }
      case NodeKind::SetComp: {
        const auto& n = e.as<SetComp>();
        handle_comprehension(e, e.range, ComprehensionKind::Set, "<setcomp>", n.generators, n.elt, nullptr);
        return;
      }
      case NodeKind::DictComp: {
        const auto& n = e.as<DictComp>();
        handle_comprehension(e, e.range, ComprehensionKind::Dict, "<dictcomp>", n.generators, n.key, n.value);
        return;
      }
      case NodeKind::Yield: {
        const auto& n = e.as<Yield>();
        if (checks_ != nullptr) refuse_in_annotation_scope("yield expression", e.range);
        t_.yield_offsets_.push_back(e.range.start);
        if (!cur().function_like()) hazard_ = true;
        if (n.value) visit_expr(*n.value);
        yielded(e.range);
        return;
      }
      case NodeKind::YieldFrom:
        if (checks_ != nullptr) refuse_in_annotation_scope("yield expression", e.range);
        t_.yield_offsets_.push_back(e.range.start);
        if (!cur().function_like() || cur().coroutine) hazard_ = true;
        visit_expr(*e.as<YieldFrom>().value);
        yielded(e.range);
        return;
      case NodeKind::Await:
        if (checks_ != nullptr) {
          refuse_in_annotation_scope("await expression", e.range);
          if (target::checks_bindings_in_symbol_table(t_.version_)) {
            if (!cur().function_like()) {
              fail("'await' outside function", e.range);
            } else if (!is_async_def() && cur().comprehension == ComprehensionKind::None) {
              fail("'await' outside async function", e.range);
            }
          }
        }
        if (!in_async_def()) hazard_ = true;
        visit_expr(*e.as<Await>().value);
        cur().coroutine = true;
        return;
      case NodeKind::Name:
        visit_name(e.as<Name>());
        return;
      default:
        // The same children, and checks, as for a plain expression met by visit_node.
        visit_plain_expr_children(e);
        return;
    }
  }

  void yielded(TextRange loc) {
    cur().generator = true;
    if (checks_ != nullptr && cur().comprehension != ComprehensionKind::None) {
      fail(str_cat("'yield' inside ", comprehension_word(cur().comprehension)), loc);
    }
  }

  // The expression kinds visit_expr handles itself rather than by visiting their children.
  static bool has_own_visit(NodeKind kind) {
    switch (kind) {
      case NodeKind::NamedExpr:
      case NodeKind::Lambda:
      case NodeKind::GeneratorExp:
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      case NodeKind::DictComp:
      case NodeKind::Yield:
      case NodeKind::YieldFrom:
      case NodeKind::Await:
      case NodeKind::Name:
        return true;
      default:
        return false;
    }
  }

  void visit_name(const Name& n) {
    if (cur().in_unevaluated_annotation) return;
    // A load of `__debug__` is a constant before the symbol table is built: no symbol
    // (an inlined comprehension in a class body saves no `__debug__` of its own).
    if (n.ctx == ExprContext::Load && n.id == "__debug__" && !debug_is_name_) return;
    if (n.ctx != ExprContext::Load && checks_314()) check_debug_target(n.id, n.ctx, n.range);
    NameId plain = id_of(n.id);
    record_name(n, plain);
    // A load or a store: neither a parameter nor a global declaration (add_def_helper's tail).
    const NameId stored = mangled(plain, n.id);
    mark(cur(), cur_id(), plain, stored, n.ctx == ExprContext::Load ? kUse : kDefLocal, n.range);
    if (cur().can_see_class_scope && n.ctx == ExprContext::Load && !in_uncompiled_annotation_) [[unlikely]] {
      note_code_load(stored);
    }
    if (plain == well_known::kSuper && n.ctx == ExprContext::Load && cur().function_like()) {
      add_def(well_known::kClass, kUse);
    }
  }

  // A load of `name` (as stored) by the code of the current block, which sees a class scope.
  [[gnu::noinline]] void note_code_load(NameId name) {
    auto it = cur().symbols.find(name);
    if (it != cur().symbols.end()) {
      it->second.loaded_by_code = true;
      t_.loads_through_classdict_ = true;
    }
  }

  struct LastSeen {
    BlockId block = kNoBlock;
    uint32_t position = 0;
    uint32_t blocks = 0;  // the blocks made by then
  };

  SymbolTable& t_;
  NameInterner& interner_;
  const SyntaxChecks* checks_;  // null: only the nesting limit is checked
  bool checks_314_ = checks_ != nullptr && target::checks_bindings_in_symbol_table(t_.version_);
  const Parameters* params_ = nullptr;  // the parameter list being bound
  std::vector<BlockId> stack_;
  Block* cur_ = nullptr;  // the block on top of `stack_`
  // By NameId: the block whose symbols last met the name, and its position there.
  std::vector<LastSeen> last_seen_;
  std::string_view private_name_;
  bool future_annotations_ = false;
  bool debug_is_name_ = false;  // visiting a pattern's lookup (see visit_lookup)
  // 3.14+: visiting the annotation of a class-body target that is not a plain name, which the
  // class's `__annotate__` walks but never evaluates.
  bool in_uncompiled_annotation_ = false;
  // The target's nesting limit, and the depth past which the code generator's checks may fail
  // (see hazard_): their walk replays `finally` bodies deeper than they are written.
  uint32_t depth_limit_;
  uint32_t depth_watch_;
  uint32_t depth_ = 0;
  // Whether the walk went deeper than the watched depth, or met a comprehension with as many
  // `for` clauses (CPython's code generator compiles each inside the one before).
  bool deep_ = false;
  // Whether the code generator's checks may fail for the module (SymbolTable::
  // code_checks_can_fail): set on meeting any construct they refuse in some place, and for
  // bodies and trees deep enough to reach their limits.
  bool hazard_ = false;
  // Per code unit (module, class or function body): the loops around the statement being
  // visited, the weight of the blocks around it (an upper bound on the code generator's
  // statically nested blocks, unit start included), and whether it returns a value.
  uint32_t loop_depth_ = 0;
  uint32_t block_weight_ = 1;
  bool returns_value_ = false;
  // Starred expressions met, and those met as the elements of a list, tuple or set or as a
  // call's arguments (where the code generator takes them).
  uint32_t seen_stars_ = 0;
  uint32_t allowed_stars_ = 0;
};

BlocksBuilt build_blocks(SymbolTable& table, const Module& module, NameInterner& interner,
                         const SyntaxChecks* checks) {
  SymbolTableBuilder builder(table, interner, checks);
  builder.build(module);
  return BlocksBuilt{std::move(builder.error), builder.saw_nonlocal, std::move(builder.directives)};
}

}  // namespace tulo::compiler::scope
