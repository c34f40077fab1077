// The pass pipeline's hand-over to the final layout: the prepared graph flattened into the
// unit's final stream. The optimisation passes run between the two.
#include "assembler/passes/mod.h"

namespace tulo::assembler::passes {

compiler::CompileResult<OptimizedStream> run_pass_pipeline(PreparedAssembly unit, uint32_t /*first_line*/,
                                                           uint64_t /*locals*/, uint32_t /*parameter_slots*/,
                                                           const compiler::constant::ConstantTable& /*constants*/) {
  OptimizedStream stream;
  stream.items = std::move(unit.graph).into_linear_items();
  stream.exception_regions = std::move(unit.exception_regions);
  stream.records = std::move(unit.records);
  stream.protected_labels = std::move(unit.protected_labels);
  stream.last_label = unit.last_label;
  stream.shallow_nesting = unit.shallow_nesting;
  stream.use_next_location = unit.use_next_location;
  stream.target = unit.target;
  return stream;
}

}  // namespace tulo::assembler::passes
