// What each target release changed in CPython's output, one named predicate per behaviour.
//
// Code that acts differently per target asks one of these (`if (target::emits_to_bool(t))`)
// rather than testing a version: "what does 3.15 change" is the "Brought by 3.15" group below.
// Each predicate holds from the release that brought the behaviour on; those of a behaviour a
// later release dropped hold up to that release (the "3.12 only" group, and the few marked
// "only" in their release's group).
//
// Not here: the opcode numbers and tables of each release (target/opcodes*.h), tables and step
// lists indexed by the target, and the per-release data of target/mod.h
// (Target::folds_appended_constant_displays, a fold that came with a patch release, and
// Target::max_nesting_depth, Target::compile_stack and Target::max_marshal_depth, measured on
// each release's build),
// which are data of the exact release rather than a change a minor version made.
#pragma once

#include "common/python_version.h"

namespace tulo::target {

// ---- Brought by 3.13 ----

// TO_BOOL before each conditional jump on a value and before UNARY_NOT; the peephole pass
// folds it into a COMPARE_OP, CONTAINS_OP or IS_OP before it.
constexpr inline bool emits_to_bool(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// The forward jumps the compiler makes (over an else branch, out of cleanups, cold-block
// exits) are JUMP_NO_INTERRUPT rather than JUMP.
constexpr inline bool jumps_forward_without_interrupt(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// COMPARE_OP's operand holds the comparison shifted by 5, not 4 (bit 4 asks for a bool).
constexpr inline bool compare_oparg_shifted_by_five(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A call with keywords is CALL_KW with the names tuple loaded before it; KW_NAMES is gone.
constexpr inline bool calls_keywords_with_call_kw(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// The NULL of a call goes after the callable, not before it (calls, class bodies, the
// functions of generic parameters); a LOAD_GLOBAL before it takes it over.
constexpr inline bool pushes_null_after_callable(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// MAKE_FUNCTION takes no flags; SET_FUNCTION_ATTRIBUTE sets each attribute.
constexpr inline bool sets_function_attributes_one_by_one(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Class bodies store __firstlineno__.
constexpr inline bool stores_class_firstlineno(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Class bodies store __static_attributes__, the attributes methods store through self.
constexpr inline bool records_static_attributes(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Docstrings are cleaned as inspect.cleandoc does.
constexpr inline bool cleans_docstrings(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A function's docstring statement is skipped even where -OO drops the docstring.
constexpr inline bool skips_docstring_statement_under_oo(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A generator's StopIteration handler is a frame block of its own around the body.
constexpr inline bool stop_iteration_handler_is_frame_block(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// The code evaluating a type parameter's bound or default is located at that expression.
constexpr inline bool locates_lazy_values_at_expression(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Type parameters take defaults.
constexpr inline bool has_type_parameter_defaults(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// An empty type parameter list is refused at its `]`; 3.12 expects a function's parameters at
// the `[` of one.
constexpr inline bool refuses_empty_type_parameters_at_close(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// YIELD_VALUE's operand tells a delegating yield from a plain one (set by the compiler).
constexpr inline bool yield_value_tells_delegation(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// An f-string with no pieces loads the empty string rather than building one.
constexpr inline bool empty_fstring_loads_empty_constant(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// FORMAT_VALUE is gone: fields use CONVERT_VALUE, FORMAT_SIMPLE and FORMAT_WITH_SPEC.
constexpr inline bool formats_with_convert_value(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// END_FOR pops one value only; another pop removes the iterator.
constexpr inline bool pops_after_end_for(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Dotted import names and qualified names are interned as they are built.
constexpr inline bool interns_built_names(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A type variable's scope is described by what it evaluates (bound, constraints, default).
constexpr inline bool describes_type_variable_scopes(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A code object's stack size is at least one slot.
constexpr inline bool stack_size_at_least_one(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// LOAD_CLOSURE is a pseudo-instruction, made a LOAD_FAST.
constexpr inline bool load_closure_is_pseudo(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A repeated STORE_FAST of one slot on one line is dropped but the last.
constexpr inline bool removes_repeated_store_fast(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A cold block's explicit jump counts its predecessor.
constexpr inline bool counts_cold_jump_predecessor(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// POP_BLOCK becomes a NOP when handlers are resolved, before line numbers.
constexpr inline bool drops_pop_block_with_handlers(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A line number passes to a jump's target through the empty blocks before it.
constexpr inline bool lines_pass_through_empty_blocks(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// A block without a line number that checks the eval breaker is copied per jump, as an exit is.
constexpr inline bool copies_eval_break_blocks_for_lines(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Line numbers are resolved again after later passes.
constexpr inline bool resolves_lines_again(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// The handler depth at a yield goes to the RESUME after it, not the YIELD_VALUE's operand.
constexpr inline bool resume_tells_handler_depth(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Code objects' file names and qualified names are interned.
constexpr inline bool interns_code_metadata(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// The first warning a compilation issues (of any category, whatever the filters) imports the
// warnings machinery, whose modules' names are interned from then on.
constexpr inline bool warnings_import_modules(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// Set members are ordered with the references their caller holds.
constexpr inline bool orders_set_members_with_held_refs(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// The IDNA codec reads its ACE prefix ("xn--") in any case.
constexpr inline bool reads_ace_prefix_in_any_case(PythonVersion v) { return at_least(v, PythonVersion::Py313); }
// (3.13 only) CALL_KW checks the eval breaker.
constexpr inline bool call_kw_has_eval_break(PythonVersion v) { return v == PythonVersion::Py313; }
// (3.13 only) the stack depth of RETURN_CONST counts its load.
constexpr inline bool return_const_peaks_at_one(PythonVersion v) { return v == PythonVersion::Py313; }
// (3.13 only, of the releases whose warnings import modules) the syntax-tree optimiser warns
// when it folds `~` of a bool.
constexpr inline bool warns_folding_bool_inversion(PythonVersion v) { return v == PythonVersion::Py313; }
// (3.13 only) the iterator of a comprehension's loop is taken again right before the loop.
constexpr inline bool repeats_get_iter_before_comprehension_loop(PythonVersion v) { return v == PythonVersion::Py313; }

// ---- Brought by 3.14 ----

// The syntax-tree optimiser folds no operators, subscripts or displays; constants are folded
// in the flow graph.
constexpr inline bool folds_constants_in_flow_graph(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// BUILD_CONST_KEY_MAP is gone: dicts and keyword maps are built pair by pair.
constexpr inline bool drops_build_const_key_map(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A `return`, `break` or `continue` that leaves a `finally` block warns (the syntax tree's
// preprocessing, before code generation).
constexpr inline bool warns_of_exits_from_finally(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Annotations are compiled into __annotate__ functions, evaluated when asked for.
constexpr inline bool defers_annotations(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A __conditional_annotations__ cell and set record which conditional annotations ran.
constexpr inline bool tracks_conditional_annotations(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// The function of generic parameters is an annotation scope.
constexpr inline bool generic_parameters_are_annotation_scopes(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Lazily evaluated values (type-alias values, bounds, defaults) take a format argument,
// defaulting to (1,).
constexpr inline bool lazy_values_take_format(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Qualified names pass over annotation and type-alias scopes.
constexpr inline bool qualnames_skip_annotation_scopes(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A function (or lambda) without a docstring no longer gets None as its first constant.
constexpr inline bool drops_none_docstring_placeholder(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A function with a docstring has CO_HAS_DOCSTRING.
constexpr inline bool flags_docstrings(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A method has CO_METHOD.
constexpr inline bool flags_methods(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// The symbol table, not the code generator, refuses bindings of __debug__, misplaced async
// constructs and late __future__ imports.
constexpr inline bool checks_bindings_in_symbol_table(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A jump out of a try-finally replays the finally body at the jump's own depth.
constexpr inline bool replays_finally_at_jump_depth(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// `__debug__` stays a name in value patterns and mapping keys.
constexpr inline bool debug_is_a_name_in_patterns(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A match pattern's POP_TOP of a copied subject takes the location of what follows.
constexpr inline bool pattern_pops_at_next_location(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Subscripts load with BINARY_OP NB_SUBSCR; BINARY_SUBSCR and BINARY_SLICE's uses are gone.
constexpr inline bool subscripts_with_binary_op(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A slice of constant bounds is a slice constant (marshal version 5).
constexpr inline bool folds_constant_slices(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A comprehension inlined in a class body keeps its own scope for the names it binds.
constexpr inline bool class_comprehensions_keep_own_scope(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// The iterator of a finished loop goes with POP_ITER.
constexpr inline bool pops_iterator_with_pop_iter(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// END_ASYNC_FOR is a jump naming the SEND of its loop.
constexpr inline bool end_async_for_names_its_send(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// NOT_TAKEN marks the fall-through of branches.
constexpr inline bool emits_not_taken(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A while loop jumps back to its test rather than testing again at the bottom.
constexpr inline bool while_loops_jump_back_to_test(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A with statement keeps the exit method and its self; __exit__ is called with three values.
constexpr inline bool with_keeps_exit_and_self(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// assert loads AssertionError with LOAD_COMMON_CONSTANT.
constexpr inline bool loads_assertion_error_as_common_constant(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// `and`/`or` jump with the JUMP_IF_FALSE/JUMP_IF_TRUE pseudo-instructions.
constexpr inline bool bool_ops_jump_without_copy(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// all(), any() and tuple() of a generator expression are compiled inline.
constexpr inline bool inlines_builtin_calls_on_generators(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// An injected name (the class dict of an annotation) is loaded after the other arguments.
constexpr inline bool loads_injected_name_last(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// CALL_FUNCTION_EX always takes a keyword mapping, NULL where there is none.
constexpr inline bool call_function_ex_takes_null_kwargs(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A format spec of one constant starts its piece at the spec's colon.
constexpr inline bool locates_constant_spec_at_colon(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// RETURN_CONST is gone: a constant is loaded and returned.
constexpr inline bool drops_return_const(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Small integers load with LOAD_SMALL_INT.
constexpr inline bool loads_small_ints(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Loads whose reference the frame keeps are borrowed (LOAD_FAST_BORROW).
constexpr inline bool marks_borrowed_loads(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// NOPs left by folding lose their location and go with the others.
constexpr inline bool drops_unlocated_folded_nops(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// NOPs and redundant jumps are removed together, round after round.
constexpr inline bool removes_nops_with_redundant_jumps(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Parameters are marked by how they are passed in the local kinds.
constexpr inline bool marks_parameter_kinds(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Locations waiting for the next instruction's are resolved when the tables are written.
constexpr inline bool resolves_next_locations(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// The empty bytes object is a singleton in the marshal output.
constexpr inline bool empty_bytes_is_singleton(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Template strings exist (t-strings).
constexpr inline bool has_template_strings(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// The tokenizer refuses a string prefix of letters that cannot go together (`bt'x'`), where
// earlier releases read a name and a string.
constexpr inline bool refuses_incompatible_string_prefixes(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A bad conversion in an f-string field fails while parsing.
constexpr inline bool refuses_bad_conversions_while_parsing(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// Invalid UTF-8 in comments is refused.
constexpr inline bool refuses_invalid_utf8_in_comments(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A conditional expression whose `else` no expression follows is refused as such ("expected
// expression after 'else', but statement is given"), where earlier releases read the operand
// before the `if` alone.
constexpr inline bool refuses_missing_else_expression(PythonVersion v) { return at_least(v, PythonVersion::Py314); }
// A dict's key that another expression follows, where its `:` is missing, is a missing comma
// ("Perhaps you forgot a comma?", from the key's start).
constexpr inline bool names_missing_comma_after_dict_key(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// (3.14 only) the borrow analysis treats GET_ITER as consuming its input.
constexpr inline bool borrows_see_get_iter_consume(PythonVersion v) { return v == PythonVersion::Py314; }
// (3.14 only) the borrow analysis stops its fall-through walk at an empty block.
constexpr inline bool borrow_walk_stops_at_empty_blocks(PythonVersion v) { return v == PythonVersion::Py314; }
// (3.14 only) the borrow analysis numbers pushed references by a loop counter.
constexpr inline bool borrow_refs_numbered_by_counter(PythonVersion v) { return v == PythonVersion::Py314; }
// Complex arithmetic takes new rules: mixed real and complex operands, infinities recovered in
// products and quotients, the exponent formula of complex powers.
constexpr inline bool uses_new_complex_rules(PythonVersion v) { return at_least(v, PythonVersion::Py314); }

// ---- Brought by 3.15 ----

// A for loop keeps two stack slots (the iterator and one beside it).
constexpr inline bool comprehension_loop_depth_two(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// GET_ITER takes an operand (1 for yield from); GET_YIELD_FROM_ITER is gone.
constexpr inline bool get_iter_takes_oparg(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// A comprehension's own code turns its outermost iterable into an iterator.
constexpr inline bool gets_iterator_inside_comprehension(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// A generator expression takes its outermost iterator before it starts.
constexpr inline bool hoists_outermost_iterable_of_generators(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// The send loop of await, yield from and async for has a NULL below the sent value.
constexpr inline bool send_pushes_null(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// list() and set() of a generator expression are compiled inline too.
constexpr inline bool inlines_list_and_set_calls(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// The annotations of positional-only parameters come first.
constexpr inline bool annotates_positional_only_first(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// IMPORT_NAME's operand carries lazy and eager flags.
constexpr inline bool imports_with_lazy_flags(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// Lazy imports exist and are checked where they are refused.
constexpr inline bool checks_lazy_imports(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// The parser warns of a relative import of a module `lazy` written apart from its dots
// (`from . lazy import x`).
constexpr inline bool warns_of_lazy_module_apart_from_dots(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// A function's __annotate__ is named after the function.
constexpr inline bool names_annotate_after_function(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// The code generator, not the flow graph, starts generators and coroutines with their prologue.
constexpr inline bool codegen_adds_generator_prologue(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// Comprehensions unpack a starred element (`[*x for x in y]`, `{**d for d in e}`,
// `f(**d for d in e)`): the code generator unpacks it, and the parser reads a whole expression
// after a dict comprehension's `**` (a dict display's first `**` element is tried as one too).
constexpr inline bool unpacks_starred_comprehension_elements(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// Duplicate-parameter errors say "parameter", not "argument".
constexpr inline bool says_parameter_in_errors(PythonVersion v) { return at_least(v, PythonVersion::Py315); }

// LOAD_COMMON_CONSTANT also loads None, True, False and the small negative integer.
constexpr inline bool loads_common_constants(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// The RESUME operand bit telling a yield left one handler active is 8, not 4.
constexpr inline bool resume_depth_bit_is_eight(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// An instruction added to a block gets no exception handler of its own.
constexpr inline bool added_instructions_clear_handler(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// The module's code object is not flagged (FLAG_REF) in the marshal output.
constexpr inline bool leaves_module_code_unflagged(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// Integers up to 1024, not 256, are the interpreter's shared small integers.
constexpr inline bool small_ints_up_to_1024(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// "csutf8" names the UTF-8 codec.
constexpr inline bool knows_csutf8_alias(PythonVersion v) { return at_least(v, PythonVersion::Py315); }
// ---- 3.12 only ----

// Literal text of a format spec that decodes to nothing still counts as a piece.
constexpr inline bool keeps_empty_text_in_format_specs(PythonVersion v) { return v == PythonVersion::Py312; }
// A unit's labels are numbered after one it never binds (a def body's after two).
constexpr inline bool numbers_labels_after_unbound_ones(PythonVersion v) { return v == PythonVersion::Py312; }
// Errors of __future__ imports point at the whole statement.
constexpr inline bool future_errors_point_at_statement(PythonVersion v) { return v == PythonVersion::Py312; }
// A relative import from __future__ counts as a future import.
constexpr inline bool relative_future_imports_count(PythonVersion v) { return v == PythonVersion::Py312; }
// Comprehensions and lambdas are refused in annotation scopes within class scopes.
constexpr inline bool refuses_comprehensions_in_class_type_scopes(PythonVersion v) { return v == PythonVersion::Py312; }
// A jump retargets in place when the lines allow (jump threading).
constexpr inline bool threads_jumps_in_place(PythonVersion v) { return v == PythonVersion::Py312; }
// JUMP and JUMP_NO_INTERRUPT get their direction when the jumps are normalised.
constexpr inline bool directs_jumps_when_normalizing(PythonVersion v) { return v == PythonVersion::Py312; }
// A run of SWAPs is rewritten where the peephole pass meets it.
constexpr inline bool rewrites_swap_runs_where_met(PythonVersion v) { return v == PythonVersion::Py312; }
// Redundant jumps go right after the cold blocks move.
constexpr inline bool removes_jumps_after_cold_blocks(PythonVersion v) { return v == PythonVersion::Py312; }
// The first jump layout is sized from the label numbers jumps still hold.
constexpr inline bool sizes_first_layout_from_labels(PythonVersion v) { return v == PythonVersion::Py312; }
// Exit blocks without a line number get one at the end.
constexpr inline bool guarantees_exit_lines(PythonVersion v) { return v == PythonVersion::Py312; }
// A def keeps a NOP right after RESUME on its first line.
constexpr inline bool keeps_nop_after_resume(PythonVersion v) { return v == PythonVersion::Py312; }
// The POP_TOP of a generator's prologue has no location.
constexpr inline bool prologue_pop_has_no_location(PythonVersion v) { return v == PythonVersion::Py312; }
// A generator's stack depth starts at one value, which the prologue's POP_TOP pops.
constexpr inline bool generator_entry_holds_a_value(PythonVersion v) { return v == PythonVersion::Py312; }
// Complex powers divide by the exponential rather than multiply by the reciprocal's.
constexpr inline bool divides_complex_power_by_exponential(PythonVersion v) { return v == PythonVersion::Py312; }
// One- and two-byte strings met in names and constants count as interned.
constexpr inline bool marks_small_strings_interned(PythonVersion v) { return v == PythonVersion::Py312; }
// A class body's qualified name may share its constant's object.
constexpr inline bool class_qualname_may_share_constant(PythonVersion v) { return v == PythonVersion::Py312; }
// Containers of two or more members are planned again in a second pass.
constexpr inline bool plans_containers_twice(PythonVersion v) { return v == PythonVersion::Py312; }
// A field's debug text drops each `#` up to its line's end, quotes or not.
constexpr inline bool drops_comments_ignoring_quotes(PythonVersion v) { return v == PythonVersion::Py312; }
// A field's text is tracked at any format-spec depth, to the last `:`, and stays in the spec.
constexpr inline bool tracks_field_text_at_any_depth(PythonVersion v) { return v == PythonVersion::Py312; }
// An `=` counts as a debug marker at any depth (a keyword argument's too).
constexpr inline bool counts_debug_equals_at_any_depth(PythonVersion v) { return v == PythonVersion::Py312; }
// Escapes are decoded in the format spec even of a raw f-string.
constexpr inline bool decodes_escapes_in_raw_specs(PythonVersion v) { return v == PythonVersion::Py312; }
// A format spec ends at a line break, and the field's expression reads on.
constexpr inline bool ends_format_spec_at_line_break(PythonVersion v) { return v == PythonVersion::Py312; }
// An unterminated last line ends raw, without the newline the tokenizer adds.
constexpr inline bool ends_unterminated_last_line_raw(PythonVersion v) { return v == PythonVersion::Py312; }
// A carriage return that a codec decodes is a character, not a line break (the tokenizer reads
// the decoded text as it stands).
constexpr inline bool keeps_decoded_carriage_returns(PythonVersion v) { return v == PythonVersion::Py312; }
// The symbol table reads a `try` statement's `else` block before its handlers (body, `else`,
// each handler's type, name and body, `finally`); later releases read the handlers first.
constexpr inline bool reads_try_else_before_handlers(PythonVersion v) { return v == PythonVersion::Py312; }
// Where the code generator adds a free variable to a unit that has cells (a class body's
// comprehension reading a `__classdict__` the class holds itself, a generic class's own names
// read through the `__classdict__` of a class that binds it), the code object it builds has an
// empty slot: 3.12.7, the build 3.12's release is shown by, raises "SystemError: Type does not
// define the tp_name field."; the native builds die there, those of later releases too.
constexpr inline bool empty_slot_raises_system_error(PythonVersion v) { return v == PythonVersion::Py312; }

// ---- Patch releases: a class body's implicit cells ----

// The fixes of a class body's implicit cells (`__class__`, `__classdict__` and, from 3.14,
// `__conditional_annotations__`) that came with patch releases, as one release has them. Scope
// analysis follows the exact release's (class_cell_fixes); tools give it the set of another
// build of the line to reproduce that build.
struct ClassCellFixes {
  // An inlined comprehension of a class body reads `__classdict__` and
  // `__conditional_annotations__` as global names, as every release reads `__class__` there
  // (gh-145701: 3.13.13, 3.14.4, 3.15.0a7). Without it such a name stays free in the class.
  bool comprehensions_read_cells_as_global = false;
  // A class body whose annotations are compiled into its `__annotate__` keeps the `__classdict__`
  // cell also where it binds the name (gh-149805: 3.14.6, 3.15.0b3).
  bool annotations_keep_classdict_cell = false;
  // A lambda or generator expression in an inlined comprehension of a class body that reads one
  // of the class's implicit cells gives the class that cell (gh-150700: 3.14.6, 3.15.0b3).
  bool closures_give_class_cells = false;

  bool operator==(const ClassCellFixes&) const = default;
};

// The fixes the exact release of the target has: 3.12.14 none (no 3.12 release has one),
// 3.13.15 and 3.14.5 the first, 3.15.0rc2 all three.
constexpr inline ClassCellFixes class_cell_fixes(PythonVersion v) {
  return ClassCellFixes{.comprehensions_read_cells_as_global = at_least(v, PythonVersion::Py313),
                        .annotations_keep_classdict_cell = at_least(v, PythonVersion::Py315),
                        .closures_give_class_cells = at_least(v, PythonVersion::Py315)};
}

// Where the exact release fails on a module for want of the later fixes of its line and the
// release that brought them compiles it, the module is compiled as that release does: on 3.14
// by 3.14.6's fixes (all three). None for the other targets: no later 3.12 or 3.13 release has
// a fix 3.12.14 or 3.13.15 lacks.
constexpr inline bool has_later_class_cell_fixes(PythonVersion v) { return v == PythonVersion::Py314; }
constexpr inline ClassCellFixes later_class_cell_fixes() {
  return ClassCellFixes{.comprehensions_read_cells_as_global = true,
                        .annotations_keep_classdict_cell = true,
                        .closures_give_class_cells = true};
}

}  // namespace tulo::target
