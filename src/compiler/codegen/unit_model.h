// The code units and frame blocks of a module as CPython's code generator keeps them while it
// compiles the module: one model, kept by the code generator (codegen.h) and by the
// validation walk that follows it statement by statement (syntax/code_walk.h).
//
// Each open code unit has a type, its symbol-table block and a stack of frame blocks: the
// constructs that a `return`, `break` or `continue` leaves on its way out (loops, `try`
// bodies, handlers, `with` blocks, ...). Each walk adds to these records what it needs of its
// own (the code generator its labels and locations, the walk its depth), and keeps its units
// on a UnitStack (common/unit_stack.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/invariant.h"
#include "common/unwind_stack.h"
#include "compiler/scope/symbol_table.h"
#include "python/ast.h"

namespace tulo::compiler::codegen {

// What kind of code unit is open (CPython's compiler scope types).
enum class UnitType : uint8_t {
  Module,
  Class,
  Function,
  AsyncFunction,
  Lambda,
  Comprehension,  // generator expressions, and comprehensions that are not inlined
  Annotations,    // annotation scopes: `__annotate__`, type-alias values, bounds, defaults
  TypeParams,     // the wrapper unit of a generic function, class or type alias
};

// The kinds of frame blocks (CPython's fblock kinds).
enum class FrameKind : uint8_t {
  WhileLoop,
  ForLoop,
  TryExcept,
  FinallyTry,
  FinallyEnd,
  With,
  AsyncWith,
  HandlerCleanup,
  PopValue,
  ExceptionHandler,
  ExceptionGroupHandler,
  AsyncComprehensionGenerator,
  StopIteration,
};

// CPython's limit on the frame blocks open in one unit (3.12.1 stopped at 20; 3.12.7 and
// later releases take 21, as 3.13 does).
inline constexpr size_t kMaxFrameBlocks = 21;

// A frame block: its kind, and the node its exit action needs, typed by the kind: a `for`
// loop's statement, a `try` statement's `finally` body, an `except` handler's name. Each
// node is read through its kind's accessor, which checks the kind.
class FrameBlock {
 public:
  // A block whose exit needs no node: any kind but ForLoop, FinallyTry and HandlerCleanup.
  explicit FrameBlock(FrameKind kind) : kind_(kind), node_{.none = nullptr} {
    TULO_CHECK(kind != FrameKind::ForLoop && kind != FrameKind::FinallyTry && kind != FrameKind::HandlerCleanup,
               "frame block of kind ", static_cast<int>(kind), " made without its node");
  }
  static FrameBlock for_loop(const python::For& statement) {
    return FrameBlock(FrameKind::ForLoop, Node{.loop = &statement});
  }
  static FrameBlock finally_try(const python::StmtList& finally_body) {
    return FrameBlock(FrameKind::FinallyTry, Node{.finally_body = &finally_body});
  }
  // `name`: the name the handler binds (`except E as name`), or null.
  static FrameBlock handler_cleanup(const python::Identifier* name) {
    return FrameBlock(FrameKind::HandlerCleanup, Node{.handler_name = name});
  }

  FrameKind kind() const { return kind_; }
  bool is_loop() const { return kind_ == FrameKind::WhileLoop || kind_ == FrameKind::ForLoop; }

  // ForLoop: the loop statement.
  const python::For& loop() const {
    check_kind(FrameKind::ForLoop);
    return *node_.loop;
  }
  // FinallyTry: the `finally` body.
  const python::StmtList& finally_body() const {
    check_kind(FrameKind::FinallyTry);
    return *node_.finally_body;
  }
  // HandlerCleanup: the name the handler binds, or null.
  const python::Identifier* handler_name() const {
    check_kind(FrameKind::HandlerCleanup);
    return node_.handler_name;
  }

 private:
  // The member that the kind names is the one set.
  union Node {
    std::nullptr_t none;
    const python::For* loop;
    const python::StmtList* finally_body;
    const python::Identifier* handler_name;
  };
  FrameBlock(FrameKind kind, Node node) : kind_(kind), node_(node) {}
  void check_kind(FrameKind kind) const {
    TULO_CHECK(kind_ == kind, "frame block of kind ", static_cast<int>(kind_), " read as kind ",
               static_cast<int>(kind));
  }

  FrameKind kind_;
  Node node_;
};

// What every walk keeps of an open code unit. `Frame`: the walk's frame-block record, a
// FrameBlock with what the walk adds.
template <typename Frame>
struct UnitRecord {
  UnitType type = UnitType::Module;
  scope::BlockId block = scope::kNoBlock;  // its symbol-table block
  UnwindStack<Frame> frames;

  // Opens a frame block; false (nothing pushed) when the unit holds the limit of frame blocks
  // already (each walk reports that its own way).
  bool push_frame(const Frame& frame) {
    if (frames.size() >= kMaxFrameBlocks) return false;
    frames.push(frame);
    return true;
  }

  // Leaves the frame blocks that a jump statement leaves, innermost first, `leave(frame)`
  // running each one's exit action (see UnwindStack::unwind): every block for a `return`
  // (`to_loop` false), the blocks inside the innermost loop for a `break` or `continue`. No
  // jump leaves an `except*` handler: the unwinding stops at one. Returns the frame it stopped
  // at: the loop, the `except*` handler (the caller refuses the statement), or null when it
  // left every block or `leave` gave up.
  template <typename Leave>
  const Frame* unwind_jump(bool to_loop, Leave&& leave) {
    return frames.unwind(
        [to_loop](const Frame& frame) {
          return frame.kind() == FrameKind::ExceptionGroupHandler || (to_loop && frame.is_loop());
        },
        std::forward<Leave>(leave));
  }

  // Back to a fresh unit's state (the frame stack keeps its buffers).
  void clear() {
    type = UnitType::Module;
    block = scope::kNoBlock;
    frames.clear();
  }
};

}  // namespace tulo::compiler::codegen
