#include "target/compile_stack.h"

#include <algorithm>

#include "target/mod.h"

namespace tulo::target {

namespace {

uint32_t compute_max_nesting(const CompileStack& stack) {
  // Only the links that chain without limit (postfix operations, left operands, `for`
  // clauses) can make a path long; the rest need a bracket, an indentation or a recursion of
  // the parser's each, which their own limits keep to some thousands.
  struct ChainLink {
    StackLink link;
    double nodes;  // the statements and expressions of the path it makes
  };
  static constexpr ChainLink kChains[] = {
      {StackLink::AttributeValue, 1}, {StackLink::CallFunc, 1},  {StackLink::MethodReceiver, 2},
      {StackLink::SubscriptValue, 1}, {StackLink::BinOpLeft, 1}, {StackLink::GenexpNext, 1},
      {StackLink::ComprehensionNext, 1},
  };
  constexpr uint32_t kBoundedLinks = 20000;
  // A path that runs no pass out of stack spends at most its budget in each, so at most three
  // budgets in the three together: at most 3 / (the least share of the budgets a node takes).
  double least_share = 1;
  for (const ChainLink& c : kChains) {
    double share = 0;
    for (int p = 0; p < kCompilerPassCount; ++p) {
      share += std::max(0, stack.cost_of(c.link, static_cast<CompilerPass>(p))) / double(stack.budget[p]);
    }
    least_share = std::min(least_share, share / c.nodes);
  }
  return static_cast<uint32_t>(3 / least_share) + kBoundedLinks;
}

uint32_t compute_shallow_nesting(const CompileStack& stack) {
  // A node takes at most two links (a call and the attribute it loads as a method); replayed
  // `finally` bodies are taken to reach at most eight times as deep as they are written.
  constexpr uint32_t kReplays = 8;
  uint32_t shallow = UINT32_MAX;
  for (int p = 0; p < kCompilerPassCount; ++p) {
    int32_t most = 1;
    for (const StackCost& c : stack.cost) most = std::max<int32_t>(most, c.bytes[p]);
    shallow = std::min(shallow, stack.budget[p] / (2 * static_cast<uint32_t>(most)) / kReplays);
  }
  return shallow;
}

// Both nestings depend on a release's tables alone, and every file asks for them: each
// release's are worked out once.
struct Nestings {
  uint32_t max_nesting;
  uint32_t shallow_nesting;
  explicit Nestings(const CompileStack& stack)
      : max_nesting(compute_max_nesting(stack)), shallow_nesting(compute_shallow_nesting(stack)) {}
};

Nestings nestings(const CompileStack& stack) {
  static const Nestings k3_14(kCompileStack_3_14_5);
  static const Nestings k3_15(kCompileStack_3_15_0rc2);
  if (&stack == &kCompileStack_3_14_5) return k3_14;
  if (&stack == &kCompileStack_3_15_0rc2) return k3_15;
  return Nestings(stack);
}

}  // namespace

uint32_t CompileStack::max_nesting() const { return nestings(*this).max_nesting; }

uint32_t CompileStack::shallow_nesting() const { return nestings(*this).shallow_nesting; }

const CompileStack* compile_stack(PythonVersion version) { return target_for(version).compile_stack; }

}  // namespace tulo::target
