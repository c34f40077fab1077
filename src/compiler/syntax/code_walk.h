// The walk behind check_code (code_checks.h): its units and frame blocks (the code generator's
// model, codegen/unit_model.h) and its pattern state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/stack_guard.h"
#include "common/unit_stack.h"
#include "compiler/codegen/unit_model.h"
#include "errors/compile_error.h"
#include "compiler/scope/symbol_table.h"
#include "compiler/syntax/future_imports.h"
#include "compiler/syntax/validation.h"
#include "python/ast.h"
#include "target/changes.h"
#include "target/mod.h"

namespace tulo::compiler::syntax {

inline constexpr uint32_t kNone = UINT32_MAX;

// For each of `count` names, the index of the next one with the same text (kNone if none);
// `name_of` returns a null view for an entry without a name.
std::vector<uint32_t> next_occurrences(uint32_t count, const std::function<std::string_view(uint32_t)>& name_of);

// The same question asked name by name: the few names of a call's keywords or of a class
// pattern are compared pairwise, without building the table; past kScanLimit it is built.
template <typename NameOf>
class NextOccurrence {
 public:
  NextOccurrence(uint32_t count, const NameOf& name_of) : count_(count), name_of_(name_of) {
    if (count_ > kScanLimit) table_ = next_occurrences(count_, name_of_);
  }
  uint32_t operator[](uint32_t i) const {
    if (count_ > kScanLimit) return table_[i];
    const std::string_view name = name_of_(i);
    if (name.data() == nullptr) return kNone;
    for (uint32_t j = i + 1; j < count_; ++j) {
      const std::string_view other = name_of_(j);
      if (other.data() != nullptr && other == name) return j;
    }
    return kNone;
  }

 private:
  static constexpr uint32_t kScanLimit = 16;
  uint32_t count_;
  const NameOf& name_of_;
  std::vector<uint32_t> table_;
};

class CodeWalk {
 public:
  CodeWalk(PythonVersion target, const FutureImports& futures, const scope::SymbolTable& table,
           std::string_view source);
  CodeWalk(const CodeWalk&) = delete;
  CodeWalk& operator=(const CodeWalk&) = delete;

  std::optional<CompileError> run(const python::Module& module);

 private:
  using FrameBlock = codegen::FrameBlock;
  using FrameKind = codegen::FrameKind;
  using UnitType = codegen::UnitType;
  // A frame block as the walk keeps it: with the walk's depth when the block was entered, and
  // the exception handlers open inside it (its own among them, if it has one).
  struct Frame : FrameBlock {
    uint32_t depth;
    uint32_t handlers;
  };
  // A unit as the walk keeps it. Besides its frame blocks, what makes the exception handlers
  // open at each point of its code (CPython's flow graph holds Target::max_handler_depth):
  struct Unit : codegen::UnitRecord<Frame> {
    // The handler around a generator expression's code, which is no frame block.
    uint32_t handlers_outside_frames = 0;
    // The open inlined comprehensions that save names, each with a handler; and those that
    // bind names, which 3.14.8 counts with the frame blocks against their limit (before 3.14 a
    // comprehension in a class body saves the names it only reads too).
    uint32_t saving_comprehensions = 0;
    uint32_t binding_comprehensions = 0;
    bool in_inlined_comprehension = false;
    // Where the unit's code first goes past the handlers the flow graph holds, if it does: the
    // release crashes when the unit is assembled, unless the walk fails first.
    bool overflows = false;
    python::TextRange overflow_at{};

    void clear() {
      UnitRecord::clear();
      handlers_outside_frames = 0;
      saving_comprehensions = 0;
      binding_comprehensions = 0;
      in_inlined_comprehension = false;
      overflows = false;
    }
  };
  // The names a pattern binds so far, and whether an irrefutable pattern is allowed here.
  struct PatternContext {
    std::vector<std::string_view> stores;
    FxHashSet<std::string_view> stored;
    bool allow_irrefutable = false;

    bool add(std::string_view name) {
      if (!stored.insert(name).second) return false;
      stores.push_back(name);
      return true;
    }
  };

  struct Depth {
    CodeWalk& w;
    bool ok;
    Depth(CodeWalk& walk, python::TextRange range) : w(walk) {
      check_stack();
      ok = ++w.depth_ <= w.depth_limit_;
      if (!ok) w.fail(target::nesting_refusal(w.target_), range);
    }
    ~Depth() { --w.depth_; }
  };

  bool fail(std::string_view message, python::TextRange range);
  bool fail_pattern(std::string_view message, python::TextRange range);

  Unit& unit() { return units_.top(); }
  const Unit& unit() const { return units_.top(); }
  scope::BlockId block_of(const python::Node* node, scope::BlockRole role) const;
  void enter_unit(UnitType type, scope::BlockId block);
  // Closes the innermost unit; false (refused) where its code holds more exception handlers
  // than the release's flow graph does.
  bool exit_unit();
  // Opens a frame block (`loc`: where the limit of blocks is reported).
  bool push_frame(const FrameBlock& frame, python::TextRange loc);
  bool push_frame(FrameKind kind, python::TextRange loc) { return push_frame(FrameBlock(kind), loc); }
  void pop_frame();
  // The exception handlers open at this point of the unit's code.
  uint32_t handlers() const {
    const Unit& u = unit();
    return (u.frames.empty() ? u.handlers_outside_frames : u.frames.top().handlers) + u.saving_comprehensions;
  }
  // `extra` more handlers open here, in the comprehension at `loc`.
  void open_handlers(uint32_t extra, python::TextRange loc) {
    Unit& u = unit();
    if (handlers() + extra > max_handlers_ && !u.overflows) [[unlikely]] {
      u.overflows = true;
      u.overflow_at = loc;
    }
  }
  // 3.14.8 refuses the first comprehension block (or block inside one) past the limit of frame
  // blocks, counting the comprehensions' blocks too; where the release crashes, its position is
  // the one reported.
  void count_fixed_block(python::TextRange loc) {
    const Unit& u = unit();
    if (u.frames.size() + u.binding_comprehensions >= codegen::kMaxFrameBlocks && !fixed_refusal_) [[unlikely]] {
      fixed_refusal_ = loc;
    }
  }
  bool function_like() const;
  bool same_line(uint32_t a, uint32_t b) const;

  bool check_docstring(const python::StmtList& body);
  bool visit_body_with_docstring(const python::StmtList& body);
  bool visit_node(const python::Node& n);
  bool visit_children(const python::Node& n);
  bool visit_body(const python::StmtList& body);
  bool visit_deferred_annotations(const python::StmtList& body, scope::BlockId owner);
  bool visit_deferred_in(const python::StmtList& body);

  // Before 3.14, the code generator refuses to bind `__debug__`.
  bool check_forbidden(std::string_view name, python::ExprContext ctx, python::TextRange loc) {
    return target::checks_bindings_in_symbol_table(target_) || name != "__debug__" || check_debug_binding(ctx, loc);
  }
  bool check_debug_binding(python::ExprContext ctx, python::TextRange loc);
  bool check_debug_args(const python::Parameters* p);
  bool visit_defaults(const python::Parameters* p);

  bool visit_type_params(const python::TypeParams& tps);
  bool visit_type_param_expr(const python::Expr& e, const python::TypeParam& tp, scope::BlockRole role);
  bool visit_arg_annotation(const python::Parameter* p);
  bool visit_annotations(const python::FunctionDef& def);
  bool visit_function(const python::FunctionDef& def, python::TextRange loc);
  bool visit_class(const python::ClassDef& cls, python::TextRange loc);
  bool visit_type_alias(const python::TypeAlias& alias);

  bool visit_stmt(const python::Stmt& s);
  bool visit_statement(const python::Stmt& s);
  bool visit_aug_assign(const python::AugAssign& n);
  bool visit_ann_assign(const python::AnnAssign& n);
  bool visit_annotated_index(const python::Expr& index);
  bool visit_with(const python::With& n, uint32_t index);
  bool visit_try(const python::Try& n);
  bool visit_finally_body(const python::StmtList& body, uint32_t extra);
  bool visit_try_except(const python::Try& n);
  bool visit_try_star_except(const python::Try& n);
  bool unwind(python::TextRange& loc, bool preserve_tos, bool to_loop, bool& found_loop);
  bool visit_return(const python::Return& n);
  bool visit_loop_exit(const python::Stmt& s);

  bool validate_keywords(const python::NodeList<python::Keyword*>& keywords);
  bool visit_call_arguments(const python::Arguments& args);
  bool visit_elements(const python::ExprList& elts);
  bool visit_store_elements(const python::Expr& e, const python::ExprList& elts);
  // Names and literals, the most common expressions, are checked here without the frame of
  // the full visit when they are not too deep (the depth guard would pass them).
  bool visit_expr(const python::Expr& e, const python::Call* call = nullptr) {
    if (depth_ < depth_limit_) {
      if (e.kind == python::NodeKind::Name) {
        const auto& name = static_cast<const python::Name&>(e);
        return check_forbidden(name.id, name.ctx, name.range);
      }
      if (python::is_literal_kind(e.kind)) return true;
    }
    if (plain()) return true;
    return visit_expr_full(e, call);
  }
  // Whether the expressions of the current statement need no visit from here: none of them is
  // checked_by_code_walk, and they stay within the nesting limit.
  bool plain() const { return plain_height_ != 0 && depth_ + plain_height_ <= depth_limit_; }
  bool visit_expr_full(const python::Expr& e, const python::Call* call);
  bool visit_comprehension(const python::Expr& e, python::TextRange loc,
                           const python::NodeList<python::Comprehension*>& generators, const python::Expr* elt,
                           const python::Expr* value);
  bool visit_generators(const python::NodeList<python::Comprehension*>& generators, uint32_t index,
                        const python::Expr* elt, const python::Expr* value, python::TextRange loc);

  bool check_unparsable(const python::Expr& annotation);

  // Patterns (pattern_checks.cpp).
  bool visit_match(const python::Match& n);
  bool visit_pattern(const python::Pattern& p, PatternContext& pc);
  bool visit_subpattern(const python::Pattern& p, PatternContext& pc);
  bool store_capture(std::string_view name, python::TextRange loc, PatternContext& pc);
  bool visit_sequence_pattern(const python::MatchSequence& p, PatternContext& pc);
  bool visit_mapping_pattern(const python::MatchMapping& p, PatternContext& pc);
  bool visit_class_pattern(const python::MatchClass& p, PatternContext& pc);
  bool visit_or_pattern(const python::MatchOr& p, PatternContext& pc);

  PythonVersion target_;
  const FutureImports& futures_;
  const scope::SymbolTable& table_;
  std::string_view source_;
  // Open units, innermost last; each stays put while nested ones open (a `finally` body
  // replayed by an unwinding can define functions and classes).
  UnitStack<Unit> units_;
  // Where a `finally` body starts: how many blocks and exception handlers are open below it and
  // how deep the walk is.
  struct FinallyStart {
    uint32_t blocks;
    uint32_t handlers;
    uint32_t depth;
    bool covers(const FinallyStart& o) const {
      return blocks >= o.blocks && handlers >= o.handlers && depth >= o.depth;
    }
  };
  // The starts at which each `finally` body (by its first statement) compiled cleanly, none
  // covering another: a body that compiled from one start compiles from any start it covers.
  FxHashMap<python::NodeId, std::vector<FinallyStart>> finally_starts_;
  python::TextRange replay_location_{};
  std::optional<CompileError> error_;
  // The comprehension the walk is in (innermost), and where 3.14.8 would first refuse one.
  python::TextRange comprehension_{};
  std::optional<python::TextRange> fixed_refusal_;
  uint32_t max_handlers_;
  uint32_t depth_limit_;
  uint32_t depth_ = 0;
  // The plain height of the statement whose expressions are being visited (see plain()).
  uint32_t plain_height_ = 0;
};

}  // namespace tulo::compiler::syntax
