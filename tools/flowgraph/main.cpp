// flowgraph: replays code units dumped from CPython (dump_units.py) through our flow-graph
// pipeline.
//
//   flowgraph --target 3.14 DUMP...                  compare every unit with CPython: the
//                                                    optimize_cfg output, then the final
//                                                    instructions, constants and stack size
//   flowgraph --target 3.14 --show [--after STEP] [--unit N] DUMP
//                                                    print units after a step (NAME or NAME#2
//                                                    for its second run; default: the end) in
//                                                    the text form of CPython's tools
//   --steps                                          list the target's steps
//   --file TEXT                                      only units whose file contains TEXT
//   --verbose                                        every difference, not the first per unit
//
// Exit status 1 when a unit differs.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "assembler/assemble.h"
#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"
#include "common/str_cat.h"
#include "compiler/constant/constant_value.h"

namespace {

using namespace tulo;
using assembler::cfg::TextInstruction;
using assembler::cfg::UnitDump;
using compiler::constant::ConstantValue;
using compiler::constant::EqualityMode;

struct Options {
  PythonVersion target = PythonVersion::Py314;
  bool show = false;
  bool verbose = false;
  std::string after;
  std::string file_filter;
  long unit = -1;
  std::vector<std::string> dumps;
};

std::string location_text(const assembler::Location& l) {
  return str_cat(l.lineno, ":", l.end_lineno, ":", l.col_offset, ":", l.end_col_offset);
}

std::string instruction_text(const TextInstruction& i, const std::vector<ConstantValue>* consts) {
  std::string out = str_cat(i.opcode, " ", i.has_oparg ? std::to_string(i.oparg) : "-");
  if (consts != nullptr && i.opcode == "LOAD_CONST" && i.oparg >= 0 && static_cast<size_t>(i.oparg) < consts->size()) {
    out += " (" + assembler::cfg::constant_tokens((*consts)[static_cast<size_t>(i.oparg)]) + ")";
  }
  out += " @" + location_text(i.location);
  if (i.handler >= 0) out += str_cat(" -> ", i.handler, " [", i.handler_depth, i.handler_lasti ? " lasti]" : "]");
  return out;
}

// Opcodes whose operand indexes the constants: compared by value.
bool indexes_consts(const std::string& opcode) {
  return opcode == "LOAD_CONST" || opcode == "RETURN_CONST" || opcode == "KW_NAMES";
}

// The first difference of two instruction lists, or "".
std::string compare_lists(const std::vector<TextInstruction>& ours, const std::vector<ConstantValue>& our_consts,
                          const std::vector<TextInstruction>& theirs, const std::vector<ConstantValue>& their_consts,
                          bool handlers) {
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
      same = a.handler == b.handler && (a.handler < 0 || (a.handler_depth == b.handler_depth &&
                                                          a.handler_lasti == b.handler_lasti));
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

std::string compare_consts(const std::vector<ConstantValue>& ours, const std::vector<ConstantValue>& theirs) {
  if (ours.size() != theirs.size()) return str_cat("consts: ", ours.size(), " vs cpython ", theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!ConstantValue::equal(EqualityMode::Key, ours[i], theirs[i])) {
      return str_cat("const ", i, ": ", assembler::cfg::constant_tokens(ours[i]), " vs cpython ",
                     assembler::cfg::constant_tokens(theirs[i]));
    }
  }
  return "";
}

void print_list(const std::vector<TextInstruction>& list, const std::vector<ConstantValue>& consts) {
  for (size_t i = 0; i < list.size(); ++i) std::cout << "  " << i << " " << instruction_text(list[i], &consts) << "\n";
}

struct Tally {
  long units = 0;
  long skipped = 0;
  long optimized_equal = 0;
  long no_optimized = 0;  // units without an optimize_cfg record
  long final_equal = 0;
  long errors = 0;
  // Nested units (3.14+).
  long nested = 0;
  long nested_optimized_equal = 0;
  long nested_assembled_equal = 0;
  long nested_exact = 0;
  long nested_exact_equal = 0;
  long nested_guessed_equal = 0;
  std::map<std::string, long> first_kinds;  // the kind of each unit's first difference
};

// Our final list against a code object's: instructions, constants, stack size.
std::string compare_final(const tulo::assembler::OptimizedUnit& out, PythonVersion target,
                          const std::vector<TextInstruction>& instructions, const std::vector<ConstantValue>& consts,
                          uint32_t stacksize) {
  using namespace tulo::assembler;
  std::string diff = compare_lists(passes::final_text(out, target), out.consts, instructions, consts, true);
  if (diff.empty()) diff = compare_consts(out.consts, consts);
  if (diff.empty() && out.stackdepth != stacksize) diff = str_cat("stacksize ", out.stackdepth, " vs cpython ", stacksize);
  return diff;
}

tulo::assembler::OptimizedUnit finish(tulo::assembler::passes::CodeUnit& unit) {
  using namespace tulo::assembler;
  OptimizedUnit out = passes::flatten_unit(unit);
  // The final layout gives instructions that take the next one's location that location.
  assemble::resolve_next_locations(out.instructions, unit.target);
  return out;
}

// The graph as _testinternalcapi.optimize_cfg returns it: from 3.14 that hook also computes
// the stack depth and marks borrowed loads (on the graph as the optimisation leaves it).
std::vector<TextInstruction> optimize_cfg_text(const tulo::assembler::passes::CodeUnit& unit) {
  using namespace tulo::assembler;
  if (!at_least(unit.target, PythonVersion::Py314)) return passes::graph_text(unit);
  passes::CodeUnit copy = unit;
  if (!passes::calculate_stackdepth(copy) || !passes::optimize_load_fast(copy)) return {};
  return passes::graph_text(copy);
}

// assemble_code_object on optimize_cfg's output, as CPython's test hooks chain them: the graph
// is built again from the instruction list, its handlers labelled, and the stages after the
// optimiser run with no code flags.
std::string assembled_difference(const Options& options, const UnitDump& dump,
                                 const tulo::assembler::passes::CodeUnit& optimized) {
  using namespace tulo::assembler;
  auto sequence = cfg::sequence_from_text(optimize_cfg_text(optimized));
  if (!sequence) return "rebuild: " + sequence.error().message();
  auto graph = cfg::build_flow_graph(sequence.value(), options.target);
  if (!graph) return "rebuild: " + graph.error().message();
  UnitMetadata metadata = dump.metadata;
  metadata.consts = optimized.consts.values();
  metadata.flags = 0;
  passes::CodeUnit unit(std::move(graph).value(), metadata, options.target);
  if (auto r = passes::label_exception_targets(unit); !r) return r.error().message();
  if (auto r = passes::run_steps_after(unit, passes::optimization_end_step()); !r) return r.error().message();
  return compare_final(finish(unit), options.target, dump.assembled_instructions, dump.assembled_consts,
                       dump.assembled_stacksize);
}

// Runs one unit; prints and counts.
void run_unit(const Options& options, const UnitDump& dump, Tally& tally) {
  using namespace assembler;
  auto sequence = cfg::sequence_from_text(dump.codegen);
  if (!sequence) {
    std::cout << dump.file << ": " << sequence.error().message() << "\n";
    ++tally.errors;
    return;
  }
  auto graph = cfg::build_flow_graph(sequence.value(), options.target);
  if (!graph) {
    std::cout << dump.file << ": " << graph.error().message() << "\n";
    ++tally.errors;
    return;
  }
  const bool nested = !dump.kind.empty();
  passes::CodeUnit unit(graph.value(), dump.metadata, options.target);
  if (options.show) {
    auto run = passes::run_steps(unit, options.after);
    std::cout << "unit " << dump.file << " " << dump.name << "\n";
    if (!run) std::cout << "  error: " << run.error().message() << "\n";
    print_list(passes::graph_text(unit), unit.consts.values());
    return;
  }
  ++tally.units;
  const std::string where = dump.file + (nested ? " " + dump.name : "");
  // The optimize_cfg part: CPython's test hook runs with no parameters and first line 1.
  unit.nparams = 0;
  unit.firstlineno = 1;
  auto run = passes::run_steps(unit, passes::optimization_end_step());
  if (!run) {
    std::cout << where << ": error: " << run.error().message() << "\n";
    ++tally.errors;
    return;
  }
  std::string diff = dump.has_optimized ? compare_lists(optimize_cfg_text(unit), unit.consts.values(),
                                                       dump.optimized, dump.optimized_consts, false)
                                        : std::string();
  if (!dump.has_optimized) {
    ++tally.no_optimized;
  } else if (diff.empty()) {
    ++(nested ? tally.nested_optimized_equal : tally.optimized_equal);
  } else {
    std::cout << where << ": optimize_cfg " << diff << "\n";
    ++tally.first_kinds[nested ? "nested optimize_cfg" : "optimize_cfg"];
  }
  if (nested) {
    ++tally.nested;
    if (dump.has_assembled) {
      std::string assembled = assembled_difference(options, dump, unit);
      if (assembled.empty()) {
        ++tally.nested_assembled_equal;
      } else {
        std::cout << where << ": assembled " << assembled << "\n";
        ++tally.first_kinds["nested assembled"];
      }
    }
    // Against compile(): the whole pipeline with the unit's own parameters and flags.
    bool exact = dump.kind == "nested";
    passes::CodeUnit fresh(std::move(graph).value(), dump.metadata, options.target);
    if (auto r = passes::run_steps(fresh); !r) {
      std::cout << where << ": error: " << r.error().message() << "\n";
      ++tally.errors;
      return;
    }
    std::string final_diff = compare_final(finish(fresh), options.target, dump.final_instructions, dump.final_consts,
                                           dump.final_stacksize);
    if (exact) ++tally.nested_exact;
    if (final_diff.empty()) {
      ++(exact ? tally.nested_exact_equal : tally.nested_guessed_equal);
    } else if (exact || options.verbose) {
      std::cout << where << ": final" << (exact ? " " : " (guessed constants) ") << final_diff << "\n";
    }
    if (!final_diff.empty() && exact) ++tally.first_kinds["nested final"];
    return;
  }
  // The rest of the pipeline, against the compiled code object.
  if (auto r = passes::run_steps_after(unit, passes::optimization_end_step()); !r) {
    std::cout << where << ": error: " << r.error().message() << "\n";
    ++tally.errors;
    return;
  }
  if (!dump.has_final) return;
  std::string final_diff =
      compare_final(finish(unit), options.target, dump.final_instructions, dump.final_consts, dump.final_stacksize);
  if (final_diff.empty()) {
    ++tally.final_equal;
  } else {
    std::cout << where << ": final " << final_diff << "\n";
    ++tally.first_kinds[diff.empty() ? "final only" : "final after optimize_cfg"];
  }
}

int usage() {
  std::cerr << "usage: flowgraph --target 3.1x [--show [--after STEP] [--unit N]] [--file TEXT] [--steps] DUMP...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool list_steps = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--target") {
      auto target = parse_python_version(value());
      if (!target) return usage();
      options.target = *target;
    } else if (arg == "--show") {
      options.show = true;
    } else if (arg == "--after") {
      options.after = value();
    } else if (arg == "--unit") {
      options.unit = std::stol(value());
    } else if (arg == "--file") {
      options.file_filter = value();
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--steps") {
      list_steps = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      options.dumps.push_back(arg);
    }
  }
  if (list_steps) {
    for (const auto& step : tulo::assembler::passes::pipeline_steps(options.target)) std::cout << step.name << "\n";
    return 0;
  }
  if (options.dumps.empty()) return usage();
  Tally tally;
  long index = 0;
  for (const auto& path : options.dumps) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto file = tulo::assembler::cfg::parse_unit_dump(buffer.str());
    if (!file) {
      std::cerr << path << ": " << file.error().message() << "\n";
      return 2;
    }
    for (const auto& dump : file.value().units) {
      long this_index = index++;
      if (options.unit >= 0 && this_index != options.unit) continue;
      if (!options.file_filter.empty() && dump.file.find(options.file_filter) == std::string::npos) continue;
      if (dump.has_annotations && !options.show) {
        ++tally.skipped;
        continue;
      }
      run_unit(options, dump, tally);
    }
  }
  if (options.show) return 0;
  long modules = tally.units - tally.nested;
  std::cout << "modules " << modules << "  optimize_cfg equal " << tally.optimized_equal << " (of "
            << modules - tally.no_optimized << ")  final equal " << tally.final_equal << "  errors " << tally.errors
            << "  skipped (annotations) " << tally.skipped << "\n";
  if (tally.nested > 0) {
    std::cout << "nested " << tally.nested << "  optimize_cfg equal " << tally.nested_optimized_equal
              << "  assembled equal " << tally.nested_assembled_equal << "  final equal "
              << tally.nested_exact_equal << " (of " << tally.nested_exact << " with exact constants; "
              << tally.nested_guessed_equal << " of " << tally.nested - tally.nested_exact << " guessed)\n";
  }
  for (const auto& [kind, count] : tally.first_kinds) std::cout << "  " << kind << ": " << count << "\n";
  return tally.first_kinds.empty() && tally.errors == 0 ? 0 : 1;
}
