// The steps of each target, in CPython's order: its flow-graph optimisation
// (_PyCfg_OptimizeCodeUnit, up to "end_of_optimization"), then what its compiler does before
// the assembler (stack depth, local-plus slots, pseudo-instructions, jumps).
#include "assembler/passes/cfg_passes.h"
#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::assembler::passes {

namespace {

StepResult end_of_optimization(CodeUnit&) { return {}; }

// 3.14 and 3.15: constants folded in the graph, small integers, borrowed loads.
constexpr Step kSteps314[] = {
    {"mark_except_handlers", mark_except_handlers},
    {"label_exception_targets", label_exception_targets},
    {"check_cfg", check_cfg},
    {"inline_small_or_no_lineno_blocks", inline_small_or_no_lineno_blocks},
    {"remove_unreachable", remove_unreachable},
    {"resolve_line_numbers", resolve_line_numbers},
    {"optimize_load_const", optimize_load_const},
    {"optimize_basic_blocks", optimize_basic_blocks},
    {"remove_redundant_nops_and_pairs", remove_redundant_nops_and_pairs},
    {"remove_unreachable", remove_unreachable_again},
    {"remove_redundant_nops_and_jumps", remove_redundant_nops_and_jumps},
    {"remove_unused_consts", remove_unused_consts},
    {"add_checks_for_loads_of_uninitialized_variables", add_checks_for_loads_of_uninitialized_variables},
    {"insert_superinstructions", insert_superinstructions},
    {"push_cold_blocks_to_end", push_cold_blocks_to_end},
    {"resolve_line_numbers", resolve_line_numbers},
    {"end_of_optimization", end_of_optimization},
    {"convert_pseudo_conditional_jumps", convert_pseudo_conditional_jumps},
    {"calculate_stackdepth", calculate_stackdepth},
    {"prepare_localsplus", prepare_localsplus},
    {"convert_pseudo_ops", convert_pseudo_ops},
    {"normalize_jumps", normalize_jumps},
    {"optimize_load_fast", optimize_load_fast},
};

// 3.13: the older peephole pass (constants decide conditions there, RETURN_CONST).
constexpr Step kSteps313[] = {
    {"mark_except_handlers", mark_except_handlers},
    {"label_exception_targets", label_exception_targets},
    {"check_cfg", check_cfg},
    {"inline_small_or_no_lineno_blocks", inline_small_or_no_lineno_blocks},
    {"remove_unreachable", remove_unreachable},
    {"resolve_line_numbers", resolve_line_numbers},
    {"fold_constant_truth", fold_constant_truth},
    {"optimize_basic_blocks", optimize_basic_blocks},
    {"remove_redundant_nops_and_pairs", remove_redundant_nops_and_pairs},
    {"remove_unreachable", remove_unreachable_again},
    {"remove_redundant_nops_and_jumps", remove_redundant_nops_and_jumps},
    {"remove_unused_consts", remove_unused_consts},
    {"add_checks_for_loads_of_uninitialized_variables", add_checks_for_loads_of_uninitialized_variables},
    {"insert_superinstructions", insert_superinstructions},
    {"push_cold_blocks_to_end", push_cold_blocks_to_end},
    {"resolve_line_numbers", resolve_line_numbers},
    {"end_of_optimization", end_of_optimization},
    {"calculate_stackdepth", calculate_stackdepth},
    {"prepare_localsplus", prepare_localsplus},
    {"convert_pseudo_ops", convert_pseudo_ops},
    {"normalize_jumps", normalize_jumps},
};

// 3.12: empty blocks eliminated, small exit blocks inlined once, no superinstructions; the
// local-plus slots come before the stack depth.
constexpr Step kSteps312[] = {
    {"mark_except_handlers", mark_except_handlers},
    {"label_exception_targets", label_exception_targets},
    {"check_cfg", check_cfg},
    {"eliminate_empty_basic_blocks", eliminate_empty_basic_blocks},
    {"inline_small_exit_blocks", inline_small_exit_blocks},
    {"optimize_basic_blocks", optimize_basic_blocks},
    {"remove_redundant_nops_and_pairs", remove_redundant_nops_and_pairs},
    {"inline_small_exit_blocks", inline_small_exit_blocks},
    {"mark_reachable", mark_reachable},
    {"delete_unreachable_instructions", delete_unreachable_instructions},
    {"remove_redundant_nops", remove_redundant_nops},
    {"eliminate_empty_basic_blocks", eliminate_empty_basic_blocks},
    {"remove_redundant_jumps", remove_redundant_jumps},
    {"remove_unused_consts", remove_unused_consts},
    {"add_checks_for_loads_of_uninitialized_variables", add_checks_for_loads_of_uninitialized_variables},
    {"push_cold_blocks_to_end", push_cold_blocks_to_end},
    {"resolve_line_numbers", resolve_line_numbers},
    {"end_of_optimization", end_of_optimization},
    {"prepare_localsplus", prepare_localsplus},
    {"calculate_stackdepth", calculate_stackdepth},
    {"convert_pseudo_ops", convert_pseudo_ops},
    {"normalize_jumps", normalize_jumps},
};

}  // namespace

std::span<const Step> pipeline_steps(PythonVersion target) {
  switch (target) {
    case PythonVersion::Py312: return kSteps312;
    case PythonVersion::Py313: return kSteps313;
    case PythonVersion::Py314:
    case PythonVersion::Py315: return kSteps314;
  }
  return {};
}

std::string_view optimization_end_step() { return "end_of_optimization"; }

namespace {

// The builds that check the cached facts (TULO_VERIFY_FACTS: the debug and sanitize presets)
// recompute them before the first step and around each one, as a verifier between passes
// does, and stop at a stale one, naming where it was found.
#ifdef TULO_VERIFY_FACTS
void check_facts(const std::optional<cfg::StaleFact>& stale, std::string_view where) {
  if (stale) invariant_failure(str_cat("stale cached fact ", stale->text(), " ", where));
}
#endif

inline StepResult run_step(const Step& step, CodeUnit& unit) {
#ifdef TULO_VERIFY_FACTS
  check_facts(verify_facts_before(unit, step), str_cat("before step ", step.name));
#endif
  StepResult result = step.run(unit);
#ifdef TULO_VERIFY_FACTS
  if (result) check_facts(verify_facts(unit), str_cat("after step ", step.name));
#endif
  return result;
}

}  // namespace

StepResult run_steps(CodeUnit& unit, std::string_view stop_after) {
#ifdef TULO_VERIFY_FACTS
  check_facts(verify_facts(unit), "before the first step");
#endif
  if (stop_after.empty()) {
    // The compiler's own run: no step counts to keep (this runs once per code unit).
    for (const Step& step : pipeline_steps(unit.target)) {
      TULO_CHECK_OK(run_step(step, unit));
    }
    return {};
  }
  FxHashMap<std::string_view, int> runs;
  for (const Step& step : pipeline_steps(unit.target)) {
    TULO_CHECK_OK(run_step(step, unit));
    int run = ++runs[step.name];
    if (!stop_after.empty() && (stop_after == step.name ? run == 1 : stop_after == str_cat(step.name, "#", run))) {
      break;
    }
  }
  return {};
}

StepResult run_steps_after(CodeUnit& unit, std::string_view step) {
  bool started = false;
  for (const Step& each : pipeline_steps(unit.target)) {
    if (started) {
      TULO_CHECK_OK(run_step(each, unit));
    } else if (each.name == step) {
      started = true;
    }
  }
  return {};
}

}  // namespace tulo::assembler::passes
