// flowgraph: replays code units dumped from CPython (dump_units.py) through our flow-graph
// pipeline.
//
//   flowgraph --target 3.14 DUMP...     compare every unit with CPython: optimize_cfg's output,
//                                       then (nested units) assemble_code_object's code object,
//                                       then the compiled code object
//   --show [--after STEP] [--unit N]    print the units after a step (NAME, or NAME#2 for its
//                                       second run; default: the end) in the text form of
//                                       CPython's tools
//   --blocks                            with --show: the blocks, their labels and counts
//   --steps                             list the target's steps
//   --file TEXT                         only units whose file contains TEXT
//   --verbose                           also the differences of units with guessed constants
//
// Exit status 1 when a unit differs.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"

namespace {

using namespace tulo;
using assembler::cfg::UnitDump;

// Settings from the command line, filled by main and then passed on as const. An empty `after`
// leaves the choice of step to the default, an empty `file_filter` matches every file, and a
// negative `unit` means no single unit was asked for.
struct Options {
  PythonVersion target = PythonVersion::Py314;
  bool show = false;
  bool verbose = false;
  bool blocks = false;
  std::string after;
  std::string file_filter;
  // Counts units from 0 across the dumps in the order given, before the other filters apply. With
  // two dumps of 10 units each, 12 is the third unit of the second dump.
  long unit = -1;
  std::vector<std::string> dumps;
};

// Counters that count() raises and main prints. Final results of nested units are split by whether
// their constants are exact or guessed, because a difference under guessed constants is not held
// against the run.
struct Tally {
  long modules = 0;
  long modules_optimized = 0;  // with an optimize_cfg record
  long modules_optimized_equal = 0;
  long modules_final_equal = 0;
  long skipped = 0;
  long errors = 0;
  long nested = 0;
  long nested_optimized_equal = 0;
  long nested_assembled = 0;
  long nested_assembled_equal = 0;
  long nested_exact = 0;
  long nested_exact_equal = 0;
  long nested_guessed_equal = 0;
  // The key is the stage name, with "nested " in front for nested units. An entry appears with the
  // first difference noted, so an empty map means that none was counted.
  std::map<std::string, long> differences;  // per stage
};

// Rebuilds one unit from its codegen text and prints it after the chosen step. Failures are
// printed under the unit's own line, so the caller goes on with the next unit.
void show_unit(const Options& options, const UnitDump& dump) {
  using namespace tulo::assembler;
  std::cout << "unit " << dump.file << " " << dump.name << "\n";
  auto sequence = cfg::sequence_from_text(dump.codegen, options.target);
  if (!sequence) {
    std::cout << "  error: " << sequence.error().message() << "\n";
    return;
  }
  auto graph = cfg::build_flow_graph(sequence.value(), options.target);
  if (!graph) {
    std::cout << "  error: " << graph.error().message() << "\n";
    return;
  }
  // The graph is moved into the unit here; from now on it is reached through `unit.graph`, which
  // is what the steps change.
  passes::CodeUnit unit(std::move(graph).value(), dump.metadata, options.target);
  // There is no return on failure: the graph is still printed below, in the state the steps left
  // it, which helps to see where a step stopped.
  if (auto run = passes::run_steps(unit, options.after); !run) {
    std::cout << "  error: " << run.error().message() << "\n";
  }
  if (options.blocks) {
    std::cout << cfg::describe_graph(unit.graph);
    return;
  }
  auto list = passes::graph_text(unit);
  for (size_t i = 0; i < list.size(); ++i) {
    std::cout << "  " << i << " " << passes::instruction_text(list[i], &unit.consts.values()) << "\n";
  }
}

// Replays one unit and sorts its report into the tally. In the report an empty text means equal
// and a filled one holds the difference, while the has_ flags tell whether the dump had that
// record to compare with.
void count(const Options& options, const UnitDump& dump, Tally& tally) {
  using namespace tulo::assembler;
  // Modules are the units with an empty kind.
  const bool nested = !dump.kind.empty();
  const std::string where = dump.file + (nested ? " " + dump.name : "");
  auto report = passes::replay_unit(dump, options.target);
  if (!report.error.empty()) {
    std::cout << where << ": error: " << report.error << "\n";
    ++tally.errors;
    return;
  }
  // Prints a difference and counts it under its stage. Whatever passes through here makes the
  // program end with status 1.
  auto note = [&](const std::string& stage, const std::string& diff) {
    std::cout << where << ": " << stage << " " << diff << "\n";
    ++tally.differences[(nested ? "nested " : "") + stage];
  };
  if (report.has_optimized) {
    if (!nested) ++tally.modules_optimized;
    if (report.optimized.empty()) {
      ++(nested ? tally.nested_optimized_equal : tally.modules_optimized_equal);
    } else {
      note("optimize_cfg", report.optimized);
    }
  }
  if (!nested) {
    ++tally.modules;
    if (report.has_final && report.final.empty()) ++tally.modules_final_equal;
    if (report.has_final && !report.final.empty()) note("final", report.final);
    // Modules end here, so the assembled code object and the split into exact and guessed
    // constants concern nested units alone.
    return;
  }
  ++tally.nested;
  if (report.has_assembled) {
    ++tally.nested_assembled;
    if (report.assembled.empty()) {
      ++tally.nested_assembled_equal;
    } else {
      note("assembled", report.assembled);
    }
  }
  if (!report.has_final) return;
  if (report.final_exact) ++tally.nested_exact;
  if (report.final.empty()) {
    ++(report.final_exact ? tally.nested_exact_equal : tally.nested_guessed_equal);
  } else if (report.final_exact) {
    note("final", report.final);
  } else if (options.verbose) {
    // Printed without note(), so that a mismatch which may come from the guessed constants alone
    // leaves the exit status as it is.
    std::cout << where << ": final (guessed constants) " << report.final << "\n";
  }
}

int usage() {
  std::cerr << "usage: flowgraph --target 3.1x [--show [--after STEP] [--unit N]] [--file TEXT] [--verbose] "
               "[--steps] DUMP...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool list_steps = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read it as an option or
    // a dump. At the end of the line it gives an empty string.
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
    } else if (arg == "--blocks") {
      options.blocks = true;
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
  // Checked after the whole line is read, so --target may follow --steps, and before the check for
  // dumps, since listing needs none.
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
      // Numbered before the filters, so a unit keeps its number whether or not --file is given.
      long this_index = index++;
      if (options.unit >= 0 && this_index != options.unit) continue;
      if (!options.file_filter.empty() && dump.file.find(options.file_filter) == std::string::npos) continue;
      if (options.show) {
        show_unit(options, dump);
      } else if (dump.has_annotations) {
        // Only the comparison leaves out units with annotations; --show prints them like the
        // others.
        ++tally.skipped;
      } else {
        count(options, dump, tally);
      }
    }
  }
  if (options.show) return 0;
  std::cout << "modules " << tally.modules << "  optimize_cfg equal " << tally.modules_optimized_equal << " (of "
            << tally.modules_optimized << ")  final equal " << tally.modules_final_equal << "  errors " << tally.errors
            << "  skipped (annotations) " << tally.skipped << "\n";
  if (tally.nested > 0) {
    std::cout << "nested " << tally.nested << "  optimize_cfg equal " << tally.nested_optimized_equal
              << "  assembled equal " << tally.nested_assembled_equal << " (of " << tally.nested_assembled
              << ")  final equal " << tally.nested_exact_equal << " (of " << tally.nested_exact
              << " with exact constants; " << tally.nested_guessed_equal << " of " << tally.nested - tally.nested_exact
              << " guessed)\n";
  }
  for (const auto& [stage, n] : tally.differences) std::cout << "  differences in " << stage << ": " << n << "\n";
  // Errors count as failures beside the differences. When the filters let no unit through, both
  // are zero and the status is 0.
  return tally.differences.empty() && tally.errors == 0 ? 0 : 1;
}
