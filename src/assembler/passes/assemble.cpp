// Assembling a finished code unit: the operand patches, the 3.12 yield depths, the choice
// between the linear route and the graph route, and the graph route itself.
#include <algorithm>

#include "assembler/passes/mod.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler::passes {

namespace {

// The idle value of metadata is 1, while the other mark fields must be zero. Location and stack
// depth are not looked at, so callers that care about them test them separately.
bool clean(const LinearItem& item) {
  return item.is_instruction() && item.has_value_operand() && item.fold_record == 0 && item.load_marks == 0 &&
         item.jump_policy == 0 && item.block_flags == 0 && item.block_flags_extra == 0 && item.metadata == 1 &&
         item.bool_sequence == 0;
}

bool clean_with(const LinearItem& item, Opcode op, uint32_t value) {
  return clean(item) && item.opcode == op && item.operand == value;
}

// The record tables the passes read beyond the label counter are all empty.
bool records_empty(const Assembler& assembler) {
  const AssemblerRecords& r = *assembler.records;
  return r.setup_markers.empty() && r.region_exits.empty() && r.call_exits.empty() && r.call_exit_pairs.empty() &&
         r.guarded_try_else_exits.empty() && r.fold_owner_slot_instructions.empty() &&
         r.original_literal_folds.empty() && r.condition_tail_records.empty() && r.label_tail_copies.empty() &&
         r.grouped_exception_regions.empty() && r.await_region_copies.empty() && r.await_loops.empty() &&
         r.block_boundary_counts.empty() && !r.pass_boundary;
}

// A straight-line instruction whose marks the rule allows.
bool straight_line_marks(const LinearItem& item, uint64_t locals) {
  // The first group and LOAD_FAST may carry some marks that clean() would refuse; other opcodes
  // must have each tested field idle. Fold records are left to all_straight_line, which rejects
  // them before asking.
  switch (item.opcode) {
    case Opcode::LIST_EXTEND:
    case Opcode::LOAD_CONST:
    case Opcode::LOAD_SMALL_INT:
    case Opcode::LOAD_SUPER_ATTR:
    case Opcode::SET_UPDATE:
      if ((item.load_marks & ir::kLoadFlagMask) != 0) return false;
      if ((item.jump_policy & ~ir::kJumpRecordedUnchanged) != 0) return false;
      if ((item.metadata & ~ir::kMetadataSlotMask) != 1) return false;
      (void)item.slot_counter();
      return item.block_flags == 0 && item.block_flags_extra == 0 && item.bool_sequence == 0;
    case Opcode::LOAD_FAST: {
      uint16_t allowed = ir::kLoadRestrictedBorrow | ir::kLoadNoBorrow | ir::kLoadConditionMode;
      // A load with the closure mark is admitted only when its operand lies at or past `locals`
      // and the no-fusion bit is set: with `locals` at 3, operand 2 is refused and operand 3 goes
      // on to the mask test.
      if (item.load_marks & ir::kLoadPostAnalysisClosure) {
        if (item.operand < locals || !(item.fusion_policy & ir::kFusionNoFusionWithPrevious)) return false;
        allowed |= ir::kLoadPostAnalysisClosure;
      }
      if ((item.load_marks & ~allowed) != 0) return false;
      return item.jump_policy == 0 && item.block_flags == 0 && item.block_flags_extra == 0 && item.metadata == 1 &&
             item.bool_sequence == 0;
    }
    default:
      return item.load_marks == 0 && item.jump_policy == 0 && item.block_flags == 0 && item.block_flags_extra == 0 &&
             item.metadata == 1 && item.bool_sequence == 0;
  }
}

// An opcode absent from this list ends the scan, so jumps, yields and a return in the middle of
// the unit are refused here.
bool straight_line_opcode(Opcode op, uint64_t locals) {
  switch (op) {
    case Opcode::BINARY_SLICE:
    case Opcode::CALL_FUNCTION_EX:
    case Opcode::DELETE_SUBSCR:
    case Opcode::FORMAT_SIMPLE:
    case Opcode::FORMAT_WITH_SPEC:
    case Opcode::GET_ITER:
    case Opcode::LOAD_BUILD_CLASS:
    case Opcode::LOAD_LOCALS:
    case Opcode::MAKE_FUNCTION:
    case Opcode::NOP:
    case Opcode::POP_TOP:
    case Opcode::PUSH_NULL:
    case Opcode::SETUP_ANNOTATIONS:
    case Opcode::STORE_SLICE:
    case Opcode::STORE_SUBSCR:
    case Opcode::TO_BOOL:
    case Opcode::UNARY_INVERT:
    case Opcode::UNARY_NEGATIVE:
    case Opcode::UNARY_NOT:
    case Opcode::BINARY_OP:
    case Opcode::BUILD_LIST:
    case Opcode::BUILD_MAP:
    case Opcode::BUILD_SET:
    case Opcode::BUILD_SLICE:
    case Opcode::BUILD_STRING:
    case Opcode::BUILD_TUPLE:
    case Opcode::CALL:
    case Opcode::CALL_INTRINSIC_1:
    case Opcode::CALL_KW:
    case Opcode::COMPARE_OP:
    case Opcode::CONTAINS_OP:
    case Opcode::CONVERT_VALUE:
    case Opcode::COPY:
    case Opcode::DELETE_ATTR:
    case Opcode::DELETE_FAST:
    case Opcode::DELETE_GLOBAL:
    case Opcode::DELETE_NAME:
    case Opcode::DICT_MERGE:
    case Opcode::DICT_UPDATE:
    case Opcode::IMPORT_FROM:
    case Opcode::IMPORT_NAME:
    case Opcode::IS_OP:
    case Opcode::LIST_APPEND:
    case Opcode::LIST_EXTEND:
    case Opcode::LOAD_ATTR:
    case Opcode::LOAD_CONST:
    case Opcode::LOAD_DEREF:
    case Opcode::LOAD_FAST:
    case Opcode::LOAD_GLOBAL:
    case Opcode::LOAD_NAME:
    case Opcode::LOAD_SMALL_INT:
    case Opcode::LOAD_SUPER_ATTR:
    case Opcode::MAP_ADD:
    case Opcode::SET_ADD:
    case Opcode::SET_FUNCTION_ATTRIBUTE:
    case Opcode::SET_UPDATE:
    case Opcode::STORE_ATTR:
    case Opcode::STORE_FAST:
    case Opcode::STORE_GLOBAL:
    case Opcode::STORE_NAME:
    case Opcode::UNPACK_EX:
    case Opcode::UNPACK_SEQUENCE:
      return true;
    case Opcode::STORE_DEREF:
      return locals == 0;
    default:
      return false;
  }
}

bool is_not_plain_nop(const LinearItem& item) { return !clean_with(item, Opcode::NOP, 0); }

}  // namespace

bool unit_is_plain(const Assembler& assembler, bool ignore_label_counter) {
  return (ignore_label_counter || assembler.label_counter == 0) && assembler.exception_regions.empty() &&
         assembler.label_protection_map.empty() && assembler.borrow_exit_links.empty() &&
         assembler.exit_join_labels.empty() && (assembler.binary_operation_flag & 1) == 0 &&
         !assembler.uses_next_location_pending && records_empty(assembler);
}

// Stops at the first item that breaks a rule and returns without setting `passed`, so the two saw_
// flags then cover only part of the range and mean nothing on their own. An empty range passes.
StraightLineScan all_straight_line(Items items, uint64_t locals) {
  StraightLineScan scan;
  for (const LinearItem& item : items) {
    if (item.is_label() || !item.has_value_operand()) return scan;
    if (!straight_line_opcode(item.opcode, locals)) return scan;
    if (item.opcode == Opcode::NOP && !item.has_line()) return scan;
    if (item.fold_record != 0 || !straight_line_marks(item, locals)) return scan;
    if (item.opcode == Opcode::UNPACK_SEQUENCE) scan.saw_unpack = true;
    if (item.opcode == Opcode::NOP || item.opcode == Opcode::TO_BOOL || item.opcode == Opcode::UNARY_NOT) {
      scan.saw_truth = true;
    }
  }
  scan.passed = true;
  return scan;
}

bool takes_linear_route(const Assembler& assembler, Items items, uint64_t locals) {
  if (assembler.target() != PythonVersion::Py314) return false;
  // This refusal comes before the explicit request below, so asking for the linear route does not
  // override it.
  if (assembler.docstring_flag && assembler.early_boolean_admissions) return false;
  if (assembler.linear_route_requested) return true;
  bool open = assembler.is_stream_open();
  if (open && (assembler.assertion_scan_flag & 1) && assembler.exception_regions.empty() &&
      assembler.label_protection_map.empty() && assembler.borrow_exit_links.empty() &&
      assembler.exit_join_labels.empty() && (assembler.binary_operation_flag & 1) == 0 &&
      count_leading_instructions(items, items.size(), nullptr) == 1) {
    return true;
  }
  if (open && (items.size() == 3 || items.size() == 4) &&
      std::all_of(items.begin(), items.end(), [](const LinearItem& item) { return item.is_instruction(); })) {
    // The shortest shape is RESUME, a constant load and RETURN_VALUE, with a NOP that has a line
    // allowed after RESUME. Counting from the end finds the load in both forms: index 1 of 3
    // items, index 2 of 4.
    const LinearItem& load = items[items.size() - 2];
    bool shaped = clean_with(items[0], Opcode::RESUME, 0) &&
                  (items.size() == 3 || (items[1].has_line() && !is_not_plain_nop(items[1]))) &&
                  (clean(load) && (load.opcode == Opcode::LOAD_CONST || load.opcode == Opcode::LOAD_SMALL_INT)) &&
                  clean_with(items.back(), Opcode::RETURN_VALUE, 0);
    if (shaped && unit_is_plain(assembler)) return true;
  }
  // The rules below apply only up to 64 locals; those above have no such limit, so moving one
  // across this test changes which units it admits.
  if (locals > 64) return false;
  if (open && unit_is_plain(assembler)) {
    size_t f = 0;
    // Skips leading MAKE_CELL and COPY_FREE_VARS items. One with a location, a stack depth or a
    // mark stops the walk, and prefix_ok then turns false because items[f] is still of a prefix
    // kind.
    while (f < items.size() && items[f].is_instruction() &&
           (items[f].opcode == Opcode::MAKE_CELL || items[f].opcode == Opcode::COPY_FREE_VARS)) {
      LinearItem probe = items[f];
      if (!probe.location.is_none() || probe.stack_depth != 0 || !clean(probe)) break;
      ++f;
    }
    bool prefix_ok = f < items.size() && items[f].is_instruction() &&
                     !(items[f].opcode == Opcode::MAKE_CELL || items[f].opcode == Opcode::COPY_FREE_VARS);
    // prefix_ok has established f < items.size(), so the unsigned subtraction cannot wrap, and at
    // least two items make `first` and `last` different.
    if (prefix_ok && items.size() - f >= 2) {
      const LinearItem& first = items[f];
      const LinearItem& last = items.back();
      bool last_ok = false;
      if (last.is_instruction() && last.has_value_operand() && last.stack_depth == 0) {
        if (last.opcode == Opcode::RETURN_VALUE && last.operand == 0) {
          // Works on a copy so the item keeps its flags. A return without a line may have
          // kBlockInlineAllowed as its sole block flag; with another flag beside it the equality
          // fails and clean() refuses it.
          LinearItem relaxed = last;
          if (!last.has_line() && relaxed.block_flags == ir::kBlockInlineAllowed) relaxed.block_flags = 0;
          last_ok = clean(relaxed);
        } else if (last.opcode == Opcode::RAISE_VARARGS && last.operand < 3) {
          last_ok = clean(last);
        }
      }
      bool first_ok = clean_with(first, Opcode::RESUME, 0) && first.stack_depth == 0;
      // With two items nothing stands between RESUME and the end, so no value has been pushed for
      // a return or for a raise with operands; only a bare raise fits.
      if (items.size() - f == 2) first_ok = first_ok && last.opcode == Opcode::RAISE_VARARGS && last.operand == 0;
      if (last_ok && first_ok) {
        // Covers what lies strictly between `first` and `last`: with 6 items and f = 1 it starts
        // at index 2 and takes 3 items, up to index 4.
        StraightLineScan scan = all_straight_line(items.subspan(f + 1, items.size() - f - 2), locals);
        // Either flag alone is accepted. A unit with both cannot pass by the last rule either,
        // which needs a nonzero label counter where this branch needs zero.
        if (scan.passed && !(scan.saw_unpack && scan.saw_truth)) return true;
      }
    }
  }
  return open && assembler.label_counter != 0 && unit_is_plain(assembler, true) &&
         scan_constant_loads(items, nullptr) == 1;
}

void assign_yield_depths(Assembler& assembler) {
  ItemList& items = assembler.linear_items_mut();
  FxHashMap<Label, uint64_t> positions;
  for (size_t i = 0; i < items.size(); ++i) {
    // A label whose raw value is 0 is left out. If a label occurs twice, the later position
    // replaces the earlier one.
    if (items[i].is_label() && items[i].label().raw() != 0) positions[items[i].label()] = i;
  }
  uint32_t extra = 0;
  std::vector<block_graph::LabelLookup> regions;
  for (const ExceptionRegion& region : assembler.exception_regions) {
    if (region.reworked & 1) {
      // Reworked regions are not located: however many there are, together they add one level, and
      // they add it to each yield in the unit.
      extra = 1;
      continue;
    }
    if (auto lookup = block_graph::BlockGraph::label_lookup(positions, region)) regions.push_back(*lookup);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    LinearItem& item = items[i];
    if (!item.is(Opcode::YIELD_VALUE)) continue;
    LabelList handlers;
    for (const block_graph::LabelLookup& region : regions) {
      // Depth counts distinct handlers, not regions, and a region's end is exclusive. For a yield
      // at index 5, regions [2, 8) and [4, 6) sharing one handler plus [5, 9) with another give 2,
      // or 3 when a reworked region exists.
      if (region.original_start <= i && i < region.original_end &&
          std::find(handlers.begin(), handlers.end(), region.handler) == handlers.end()) {
        handlers.push_back(region.handler);
      }
    }
    uint64_t depth = handlers.size() + extra;
    TULO_CHECK(depth <= 0xFFFFFFFFu, "exception nesting fits in an operand");
    item.set_oparg(Oparg::plain(static_cast<uint32_t>(depth)));
  }
}

compiler::CompileResult<FinalLayout> assemble_code_object(Assembler assembler, uint32_t first_line,
                                                          uint64_t locals, uint32_t parameter_slots,
                                                          const compiler::constant::ConstantTable& constants) {
  if (auto error = assembler.check_operand_patches()) return Err(compiler::CompileError::internal(*error));
  // Runs before either route sees the items, because it rewrites yield operands in place. A 3.12
  // unit is refused by takes_linear_route, so these depths reach the graph route alone.
  if (assembler.target() == PythonVersion::Py312) assign_yield_depths(assembler);
  if (assembler.is_stream_open()) assembler.prepare_records_for_graph();

  Items items = assembler.is_stream_open() ? assembler.linear_items() : Items{};
  if (takes_linear_route(assembler, items, locals)) {
    // The assembler is moved away here, so `items`, which was taken from it, must not be used
    // after this call.
    return assemble_linear(std::move(assembler), first_line, locals, parameter_slots, constants);
  }

  if (assembler.is_stream_open()) {
    // The records were already prepared for the route decision; they are prepared again once
    // labels have been dropped, so that the graph is built from the reduced set.
    assembler.drop_unreferenced_record_labels();
    assembler.prepare_records_for_graph();
  }
  PreparedAssembly prepared = prepare_graph(std::move(assembler));
  auto stream = run_pass_pipeline(std::move(prepared), first_line, locals, parameter_slots, constants);
  if (!stream) return Err(std::move(stream).error());
  return prepare_final_layout(std::move(stream).value(), first_line);
}

}  // namespace tulo::assembler::passes
