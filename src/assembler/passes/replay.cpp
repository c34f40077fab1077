// Replaying a unit that CPython's compiler tools dumped (cfg::UnitDump) through our steps, and
// comparing each stage with CPython's: the flow-graph optimisation with optimize_cfg's output,
// the stages after it with assemble_code_object's code object (nested units), and the whole
// pipeline with the compiled code object.
#include "assembler/assemble.h"
#include "assembler/passes/cfg_passes.h"
#include "common/str_cat.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

using cfg::TextInstruction;
using constant::EqualityMode;

std::string location_text(const Location& l) {
  return str_cat(l.lineno, ":", l.end_lineno, ":", l.col_offset, ":", l.end_col_offset);
}

// Opcodes whose operand indexes the constants: compared by value.
bool indexes_consts(const std::string& opcode) {
  return opcode == "LOAD_CONST" || opcode == "RETURN_CONST" || opcode == "KW_NAMES";
}

std::string compare_consts(const std::vector<ConstantValue>& ours, const std::vector<ConstantValue>& theirs) {
  if (ours.size() != theirs.size()) return str_cat("consts: ", ours.size(), " vs cpython ", theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!ConstantValue::equal(EqualityMode::Key, ours[i], theirs[i])) {
      return str_cat("const ", i, ": ", cfg::constant_tokens(ours[i]), " vs cpython ",
                     cfg::constant_tokens(theirs[i]));
    }
  }
  return "";
}

// The last stage of our side: the final list, with the locations the final layout resolves.
OptimizedUnit finish(CodeUnit& unit) {
  OptimizedUnit out = flatten_unit(unit);
  assemble::resolve_next_locations(out.instructions, unit.target);
  return out;
}

std::string compare_final(const OptimizedUnit& out, PythonVersion target,
                          const std::vector<TextInstruction>& instructions, const std::vector<ConstantValue>& consts,
                          uint32_t stacksize) {
  std::string diff = compare_instruction_lists(final_text(out, target), out.consts, instructions, consts, true);
  if (diff.empty()) diff = compare_consts(out.consts, consts);
  if (diff.empty() && out.stackdepth != stacksize) {
    diff = str_cat("stacksize ", out.stackdepth, " vs cpython ", stacksize);
  }
  return diff;
}

// assemble_code_object on optimize_cfg's output, as CPython's test hooks chain them: the graph
// is built again from the instruction list, its handlers labelled, and the stages after the
// optimiser run with no code flags.
std::string assembled_difference(const cfg::UnitDump& dump, const CodeUnit& optimized, PythonVersion target) {
  auto sequence = cfg::sequence_from_text(optimize_cfg_text(optimized), target);
  if (!sequence) return "rebuild: " + sequence.error().message();
  auto graph = cfg::build_flow_graph(sequence.value(), target);
  if (!graph) return "rebuild: " + graph.error().message();
  UnitMetadata metadata = dump.metadata;
  metadata.consts = optimized.consts.values();
  metadata.flags = 0;
  CodeUnit unit(std::move(graph).value(), metadata, target);
  if (auto r = label_exception_targets(unit); !r) return r.error().message();
  if (auto r = run_steps_after(unit, optimization_end_step()); !r) return r.error().message();
  return compare_final(finish(unit), target, dump.assembled_instructions, dump.assembled_consts,
                       dump.assembled_stacksize);
}

}  // namespace

std::string instruction_text(const TextInstruction& i, const std::vector<ConstantValue>* consts) {
  std::string out = str_cat(i.opcode, " ", i.has_oparg ? std::to_string(i.oparg) : "-");
  if (consts != nullptr && indexes_consts(i.opcode) && i.oparg >= 0 && static_cast<size_t>(i.oparg) < consts->size()) {
    out += " (" + cfg::constant_tokens((*consts)[static_cast<size_t>(i.oparg)]) + ")";
  }
  out += " @" + location_text(i.location);
  if (i.handler >= 0) out += str_cat(" -> ", i.handler, " [", i.handler_depth, i.handler_lasti ? " lasti]" : "]");
  return out;
}

std::string compare_instruction_lists(const std::vector<TextInstruction>& ours,
                                      const std::vector<ConstantValue>& our_consts,
                                      const std::vector<TextInstruction>& theirs,
                                      const std::vector<ConstantValue>& their_consts, bool handlers) {
  size_t n = std::min(ours.size(), theirs.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& a = ours[i];
    const auto& b = theirs[i];
    bool same = a.opcode == b.opcode && a.location == b.location;
    if (same && b.has_oparg) {
      if (indexes_consts(a.opcode)) {
        bool in_range = a.oparg >= 0 && static_cast<size_t>(a.oparg) < our_consts.size() && b.oparg >= 0 &&
                        static_cast<size_t>(b.oparg) < their_consts.size();
        same = in_range && ConstantValue::equal(EqualityMode::Key, our_consts[static_cast<size_t>(a.oparg)],
                                                their_consts[static_cast<size_t>(b.oparg)]);
      } else {
        same = a.oparg == b.oparg;
      }
    }
    if (same && handlers) {
      same = a.handler == b.handler &&
             (a.handler < 0 || (a.handler_depth == b.handler_depth && a.handler_lasti == b.handler_lasti));
    }
    if (!same) {
      return str_cat("at ", i, ": ours ", instruction_text(a, &our_consts), " | cpython ",
                     instruction_text(b, &their_consts));
    }
  }
  if (ours.size() != theirs.size()) {
    return str_cat("length ", ours.size(), " vs cpython ", theirs.size(), " (next: ",
                   ours.size() > n ? instruction_text(ours[n], &our_consts) : "-", " | ",
                   theirs.size() > n ? instruction_text(theirs[n], &their_consts) : "-", ")");
  }
  return "";
}

std::vector<TextInstruction> optimize_cfg_text(const CodeUnit& unit) {
  if (!target::marks_borrowed_loads(unit.target)) return graph_text(unit);
  CodeUnit copy = unit;
  if (!calculate_stackdepth(copy) || !optimize_load_fast(copy)) return {};
  return graph_text(copy);
}

ReplayReport replay_unit(const cfg::UnitDump& dump, PythonVersion target) {
  ReplayReport report;
  auto sequence = cfg::sequence_from_text(dump.codegen, target);
  if (!sequence) {
    report.error = sequence.error().message();
    return report;
  }
  auto graph = cfg::build_flow_graph(sequence.value(), target);
  if (!graph) {
    report.error = graph.error().message();
    return report;
  }
  const bool nested = !dump.kind.empty();
  // The flow-graph optimisation as CPython's test hook runs it: no parameters, first line 1.
  CodeUnit unit(graph.value(), dump.metadata, target);
  unit.nparams = 0;
  unit.firstlineno = 1;
  if (auto run = run_steps(unit, optimization_end_step()); !run) {
    report.error = run.error().message();
    return report;
  }
  if (dump.has_optimized) {
    report.has_optimized = true;
    report.optimized =
        compare_instruction_lists(optimize_cfg_text(unit), unit.consts.values(), dump.optimized, dump.optimized_consts,
                                  false);
  }
  if (!nested) {
    // A module runs with no parameters and from line 1 anyway: go on to the end.
    if (auto run = run_steps_after(unit, optimization_end_step()); !run) {
      report.error = run.error().message();
      return report;
    }
    if (dump.has_final) {
      report.has_final = true;
      report.final = compare_final(finish(unit), target, dump.final_instructions, dump.final_consts,
                                   dump.final_stacksize);
    }
    return report;
  }
  if (dump.has_assembled) {
    report.has_assembled = true;
    report.assembled = assembled_difference(dump, unit, target);
  }
  // Against compile(): the whole pipeline with the unit's own parameters and flags.
  CodeUnit fresh(std::move(graph).value(), dump.metadata, target);
  if (auto run = run_steps(fresh); !run) {
    report.error = run.error().message();
    return report;
  }
  report.has_final = dump.has_final;
  report.final_exact = dump.kind == "nested";
  if (dump.has_final) {
    report.final = compare_final(finish(fresh), target, dump.final_instructions, dump.final_consts,
                                 dump.final_stacksize);
  }
  return report;
}

}  // namespace tulo::assembler::passes
