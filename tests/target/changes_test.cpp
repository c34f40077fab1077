// The per-target differences: which of them hold on each release, one row per difference.
#include <gtest/gtest.h>

#include "common/python_version.h"
#include "target/changes.h"

namespace tulo::target {
namespace {

// Calls each predicate in the table for every target and compares the answer with a mark written
// by hand. Marks can say what a single "since" release could not: call_kw_has_eval_break has
// ".x..", so it holds on 3.13 and no longer on 3.14. In each row the marks form one unbroken run,
// and the heading of the group names the release where that run starts.
TEST(Changes, WhatHoldsOnEachTarget) {
  struct Row {
    // Used in failure messages only; the macro below takes it from the predicate's identifier.
    const char* name;
    // A plain function pointer, so a predicate must take the target as its only parameter and
    // return bool to have a row here.
    bool (*holds)(PythonVersion);
    // One column per target, 3.12 to 3.15: 'x' where it holds.
    const char* targets;
  };
// Uses the identifier once as text and once as the function, so a message cannot name another
// predicate than the one called. A misspelt or removed predicate stops the build instead of
// failing at run time.
#define ROW(name, targets) Row{#name, name, targets}
  // ROW(emits_to_bool, ".xxx") expects false on 3.12 and true on 3.13, 3.14 and 3.15. Each string
  // needs exactly four marks. Nothing in this test notices a predicate without a row, so a new one
  // must be added by hand. A mark only says yes or no, so behaviour that changes again later takes
  // another predicate and row: resume_tells_handler_depth starts with 3.13 and
  // resume_depth_bit_is_eight with 3.15.
  const Row rows[] = {
      // Brought by 3.13
      ROW(emits_to_bool,                               ".xxx"),
      ROW(jumps_forward_without_interrupt,             ".xxx"),
      ROW(compare_oparg_shifted_by_five,               ".xxx"),
      ROW(calls_keywords_with_call_kw,                 ".xxx"),
      ROW(pushes_null_after_callable,                  ".xxx"),
      ROW(sets_function_attributes_one_by_one,         ".xxx"),
      ROW(stores_class_firstlineno,                    ".xxx"),
      ROW(records_static_attributes,                   ".xxx"),
      ROW(cleans_docstrings,                           ".xxx"),
      ROW(skips_docstring_statement_under_oo,          ".xxx"),
      ROW(stop_iteration_handler_is_frame_block,       ".xxx"),
      ROW(locates_lazy_values_at_expression,           ".xxx"),
      ROW(has_type_parameter_defaults,                 ".xxx"),
      ROW(yield_value_tells_delegation,                ".xxx"),
      ROW(empty_fstring_loads_empty_constant,          ".xxx"),
      ROW(formats_with_convert_value,                  ".xxx"),
      ROW(pops_after_end_for,                          ".xxx"),
      ROW(interns_built_names,                         ".xxx"),
      ROW(describes_type_variable_scopes,              ".xxx"),
      ROW(stack_size_at_least_one,                     ".xxx"),
      ROW(load_closure_is_pseudo,                      ".xxx"),
      ROW(removes_repeated_store_fast,                 ".xxx"),
      ROW(counts_cold_jump_predecessor,                ".xxx"),
      ROW(drops_pop_block_with_handlers,               ".xxx"),
      ROW(lines_pass_through_empty_blocks,             ".xxx"),
      ROW(copies_eval_break_blocks_for_lines,          ".xxx"),
      ROW(resolves_lines_again,                        ".xxx"),
      ROW(resume_tells_handler_depth,                  ".xxx"),
      ROW(interns_code_metadata,                       ".xxx"),
      ROW(orders_set_members_with_held_refs,           ".xxx"),
      ROW(call_kw_has_eval_break,                      ".x.."),
      ROW(return_const_peaks_at_one,                   ".x.."),
      ROW(repeats_get_iter_before_comprehension_loop,  ".x.."),

      // Brought by 3.14
      ROW(folds_constants_in_flow_graph,               "..xx"),
      ROW(drops_build_const_key_map,                   "..xx"),
      ROW(defers_annotations,                          "..xx"),
      ROW(tracks_conditional_annotations,              "..xx"),
      ROW(generic_parameters_are_annotation_scopes,    "..xx"),
      ROW(lazy_values_take_format,                     "..xx"),
      ROW(qualnames_skip_annotation_scopes,            "..xx"),
      ROW(drops_none_docstring_placeholder,            "..xx"),
      ROW(flags_docstrings,                            "..xx"),
      ROW(flags_methods,                               "..xx"),
      ROW(checks_bindings_in_symbol_table,             "..xx"),
      ROW(replays_finally_at_jump_depth,               "..xx"),
      ROW(debug_is_a_name_in_patterns,                 "..xx"),
      ROW(pattern_pops_at_next_location,               "..xx"),
      ROW(subscripts_with_binary_op,                   "..xx"),
      ROW(folds_constant_slices,                       "..xx"),
      ROW(class_comprehensions_keep_own_scope,         "..xx"),
      ROW(pops_iterator_with_pop_iter,                 "..xx"),
      ROW(end_async_for_names_its_send,                "..xx"),
      ROW(emits_not_taken,                             "..xx"),
      ROW(while_loops_jump_back_to_test,               "..xx"),
      ROW(with_keeps_exit_and_self,                    "..xx"),
      ROW(loads_assertion_error_as_common_constant,    "..xx"),
      ROW(bool_ops_jump_without_copy,                  "..xx"),
      ROW(inlines_builtin_calls_on_generators,         "..xx"),
      ROW(loads_injected_name_last,                    "..xx"),
      ROW(call_function_ex_takes_null_kwargs,          "..xx"),
      ROW(locates_constant_spec_at_colon,              "..xx"),
      ROW(drops_return_const,                          "..xx"),
      ROW(loads_small_ints,                            "..xx"),
      ROW(marks_borrowed_loads,                        "..xx"),
      ROW(drops_unlocated_folded_nops,                 "..xx"),
      ROW(removes_nops_with_redundant_jumps,           "..xx"),
      ROW(marks_parameter_kinds,                       "..xx"),
      ROW(resolves_next_locations,                     "..xx"),
      ROW(empty_bytes_is_singleton,                    "..xx"),
      ROW(has_template_strings,                        "..xx"),
      ROW(refuses_bad_conversions_while_parsing,       "..xx"),
      ROW(refuses_invalid_utf8_in_comments,            "..xx"),
      ROW(refuses_missing_else_expression,             "..xx"),
      ROW(borrows_see_get_iter_consume,                "..x."),
      ROW(borrow_walk_stops_at_empty_blocks,           "..x."),
      ROW(borrow_refs_numbered_by_counter,             "..x."),
      ROW(uses_new_complex_rules,                      "..xx"),
      ROW(has_later_class_cell_fixes,                  "..x."),

      // Brought by 3.15
      ROW(comprehension_loop_depth_two,                "...x"),
      ROW(get_iter_takes_oparg,                        "...x"),
      ROW(gets_iterator_inside_comprehension,          "...x"),
      ROW(hoists_outermost_iterable_of_generators,     "...x"),
      ROW(send_pushes_null,                            "...x"),
      ROW(inlines_list_and_set_calls,                  "...x"),
      ROW(annotates_positional_only_first,             "...x"),
      ROW(imports_with_lazy_flags,                     "...x"),
      ROW(checks_lazy_imports,                         "...x"),
      ROW(names_annotate_after_function,               "...x"),
      ROW(codegen_adds_generator_prologue,             "...x"),
      ROW(unpacks_starred_comprehension_elements,      "...x"),
      ROW(says_parameter_in_errors,                    "...x"),
      ROW(loads_common_constants,                      "...x"),
      ROW(resume_depth_bit_is_eight,                   "...x"),
      ROW(added_instructions_clear_handler,            "...x"),
      ROW(leaves_module_code_unflagged,                "...x"),
      ROW(small_ints_up_to_1024,                       "...x"),
      ROW(knows_csutf8_alias,                          "...x"),

      // 3.12 only
      ROW(keeps_empty_text_in_format_specs,            "x..."),
      ROW(numbers_labels_after_unbound_ones,           "x..."),
      ROW(future_errors_point_at_statement,            "x..."),
      ROW(relative_future_imports_count,               "x..."),
      ROW(refuses_comprehensions_in_class_type_scopes, "x..."),
      ROW(threads_jumps_in_place,                      "x..."),
      ROW(directs_jumps_when_normalizing,              "x..."),
      ROW(rewrites_swap_runs_where_met,                "x..."),
      ROW(removes_jumps_after_cold_blocks,             "x..."),
      ROW(sizes_first_layout_from_labels,              "x..."),
      ROW(guarantees_exit_lines,                       "x..."),
      ROW(keeps_nop_after_resume,                      "x..."),
      ROW(prologue_pop_has_no_location,                "x..."),
      ROW(generator_entry_holds_a_value,               "x..."),
      ROW(divides_complex_power_by_exponential,        "x..."),
      ROW(marks_small_strings_interned,                "x..."),
      ROW(class_qualname_may_share_constant,           "x..."),
      ROW(plans_containers_twice,                      "x..."),
      ROW(drops_comments_ignoring_quotes,              "x..."),
      ROW(tracks_field_text_at_any_depth,              "x..."),
      ROW(counts_debug_equals_at_any_depth,            "x..."),
      ROW(decodes_escapes_in_raw_specs,                "x..."),
      ROW(ends_format_spec_at_line_break,              "x..."),
      ROW(ends_unterminated_last_line_raw,             "x..."),
      ROW(reads_try_else_before_handlers,              "x..."),
      ROW(empty_slot_raises_system_error,              "x..."),
  };
#undef ROW
  // The order here decides only the order of the checks, since the column comes from index_of. A
  // fifth target would need an entry here and a fifth mark in each row: index 4 of a string left
  // at four marks is its terminating null, which the comparison would take for "does not hold".
  const PythonVersion targets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                   PythonVersion::Py315};
  for (const Row& row : rows) {
    for (const PythonVersion target : targets) {
      // The columns match only if index_of numbers the targets from 0 for 3.12 to 3 for 3.15. A
      // lower-case 'x' alone counts as holding; any other character, a typing slip included, reads
      // as false. EXPECT lets the loops go on, so one run reports every wrong mark with its
      // predicate and release.
      EXPECT_EQ(row.holds(target), row.targets[index_of(target)] == 'x') << row.name << " on " << version_text(target);
    }
  }
}

// The class-cell fixes of each exact release, and those 3.14 compiles by where 3.14.5 fails.
TEST(Changes, ClassCellFixesOfEachRelease) {
  // Turned round from the table above: here a row is one target and the columns are the fixes.
  struct Row {
    PythonVersion target;
    // The loop below ties each position to a field: 0 to comprehensions_read_cells_as_global, 1 to
    // annotations_keep_classdict_cell and 2 to closures_give_class_cells. Another fix would need a
    // fourth mark in each row and a check of its own.
    const char* fixes;  // comprehensions read the cells as global, annotations keep the cell, closures give it
  };
  // 3.13 and 3.14 expect the same set, the first fix without the other two; 3.12 expects none and
  // 3.15 all three.
  const Row rows[] = {{PythonVersion::Py312, "..."},
                      {PythonVersion::Py313, "x.."},
                      {PythonVersion::Py314, "x.."},
                      {PythonVersion::Py315, "xxx"}};
  for (const Row& row : rows) {
    // Fetched once per row, so the three checks look at one result. They are separate so that a
    // failure shows which field is wrong, and the message adds the release.
    const ClassCellFixes f = class_cell_fixes(row.target);
    EXPECT_EQ(f.comprehensions_read_cells_as_global, row.fixes[0] == 'x') << version_text(row.target);
    EXPECT_EQ(f.annotations_keep_classdict_cell, row.fixes[1] == 'x') << version_text(row.target);
    EXPECT_EQ(f.closures_give_class_cells, row.fixes[2] == 'x') << version_text(row.target);
  }
  // Ties the later set to that of 3.15, whose row above expects all three fixes. In the first test
  // has_later_class_cell_fixes holds on 3.14 alone, and the row of 3.14 here has only the first
  // fix. A change to the fixes of 3.15 therefore has to be made in its row and also changes what
  // later_class_cell_fixes must return.
  EXPECT_EQ(later_class_cell_fixes(), class_cell_fixes(PythonVersion::Py315));
}

}  // namespace
}  // namespace tulo::target
