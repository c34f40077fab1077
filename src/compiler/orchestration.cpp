/*
 * Turns Python source text into a compiled module: a code object together with the intern state
 * that goes with it. The text is parsed, checked and analysed for scopes, then the code generator
 * walks the tree and hands each unit to a backend callback that optimises and assembles it. Once
 * the module's code exists, facts gathered by the generator are copied into its module record, and
 * the intern state is prepared from both. Each stage relies on the one before it having succeeded,
 * and the first failure is returned at once.
 */
#include "compiler/orchestration.h"

#include <cstring>

#include "assembler/backend.h"
#include "compiler/codegen/codegen.h"
#include "compiler/delimiter_nesting.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/syntax/syntax.h"
#include "marshal/intern_resolution.h"
#include "marshal/reader.h"
#include "python/line_index.h"
#include "python/parser.h"

namespace tulo::compiler {

// A path with an embedded NUL is refused before anything is built. The text and its surrogate flag
// are set together and then shared as const, so they can't drift apart later.
CompileResult<std::shared_ptr<const SourceFileName>> SourceFileName::from_path(std::string_view path) {
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) return Err(CompileError::invalid_filename());
  auto name = std::make_shared<SourceFileName>();
  name->text.reserve(path.size());
  name->has_surrogates = source::append_surrogate_escaped(name->text, path);
  return std::shared_ptr<const SourceFileName>(std::move(name));
}

namespace orchestration {

namespace {

// The flow graph and the final layout of one closed unit.
CompileResult<code_object::CodeObject> finish_unit(assembler::InstructionSequence&& sequence,
                                                    assembler::UnitMetadata& metadata, PythonVersion target,
                                                    const std::string& file_name, bool file_name_is_raw) {
  // The same metadata object is passed to both steps, so optimisation has to finish before
  // assembly reads it.
  auto optimized = assembler::optimize_code_unit(std::move(sequence), metadata, target);
  if (!optimized) return Err(std::move(optimized).error());
  auto code = assembler::assemble_code_unit(std::move(optimized).value(), metadata, target, file_name);
  if (!code) return Err(std::move(code).error());
  // The assembler is given only the name's text, so the flag for a name with surrogates is added
  // to the finished code object here.
  code.value().file_name_is_raw = file_name_is_raw;
  return code;
}

}  // namespace

// The order of the checks decides which error a faulty text reports: bracket depth first, then
// parse errors, syntax the target lacks, module validation and finally scope analysis.
CompileResult<CompiledModule> compile_module(std::string_view text, std::shared_ptr<const SourceFileName> file_name,
                                             const CompileOptions& options) {
  const PythonVersion target = options.python_version;
  python::ParseOptions parse_options{python::ParseMode::Module, target};
  parse_options.last_line_unterminated = options.last_line_unterminated;
  python::ParseResult parsed = python::parse(text, parse_options);
  // Brackets nested deeper than CPython's tokenizer allows: CPython reports it before any later
  // syntax error. A text the parser accepted with shallow brackets needs no second lexing.
  const bool accepted = parsed.errors.empty() && parsed.module != nullptr && parsed.unsupported.empty();
  // For a rejected parse the token depth isn't consulted, and the text goes straight to
  // needs_bracket_check. An accepted one gets there only if its own tokens exceed the limit.
  // Either way, only check_bracket_depth finding a bracket produces the error.
  if ((!accepted || delimiter_nesting::max_bracket_depth(parsed.tokens) > delimiter_nesting::kMaxBracketDepth) &&
      delimiter_nesting::needs_bracket_check(text)) {
    if (std::optional<python::TextRange> bracket = delimiter_nesting::check_bracket_depth(text, target)) {
      return Err(CompileError::invalid_syntax("too many nested parentheses", *bracket));
    }
  }
  // Only the first parse error is reported, even when the parser collected several.
  if (!parsed.errors.empty()) return Err(CompileError::parse(std::move(parsed.errors.front())));
  if (parsed.module == nullptr) return Err(CompileError::internal("parser did not return a module"));
  if (!parsed.unsupported.empty()) {
    const python::UnsupportedSyntaxError& first = parsed.unsupported.front();
    return Err(CompileError::invalid_syntax(first.message(), first.range));
  }

  // The errors CPython's compiler and symbol table report after parsing.
  if (CompileResult<void> valid = syntax::validate_module(*parsed.module, target, text); !valid) {
    return Err(std::move(valid).error());
  }

  auto analysis = scope::analyze_module(*parsed.module, target);
  if (!analysis) return Err(std::move(analysis).error());

  codegen::Codegen::Options codegen_options;
  codegen_options.target = target;
  codegen_options.file_name = file_name->text;
  const bool raw_file_name = file_name->has_surrogates;
  // The callback captures the flag by value and owns its sequence and metadata parameters. That
  // lets finish_unit move from the first and take the second by reference without touching the
  // generator's own objects.
  codegen_options.backend = [raw_file_name](assembler::InstructionSequence sequence, assembler::UnitMetadata metadata,
                                            PythonVersion unit_target, const std::string& unit_file_name) {
    return finish_unit(std::move(sequence), metadata, unit_target, unit_file_name, raw_file_name);
  };
  // The generator must outlive code generation, because the module record below is filled from
  // what it collected on the way.
  codegen::Codegen generator(*parsed.module, analysis.value(), text, python::LineIndex::build(text),
                             std::move(codegen_options));
  auto code = generator.compile_module();
  if (!code) return Err(std::move(code).error());

  auto module = std::make_shared<code_object::CodeObject>(std::move(code).value());
  // The record has to be created before the assignments below reach through it.
  module->module_record.emplace();
  const FxHashSet<std::string>& met_earlier = generator.qualnames_met_earlier();
  module->module_record->qualnames_met_earlier.insert(met_earlier.begin(), met_earlier.end());
  marshal::reader::infer_bookkeeping(*module, target);
  module->module_record->percent_is_fresh = generator.percent_is_fresh();
  // Inside this loop `text` is an identifier string and hides the source parameter of the same
  // name. Each string is moved into the record.
  for (std::string& text : generator.identifier_constant_texts()) {
    module->module_record->canonical_strings.insert(std::move(text));
  }
  module->module_record->empty_bytes_keyed = generator.empty_bytes_is_fresh();
  marshal::InternState state;
  // Names that come from a source codec must be in the state before prepare_module uses it;
  // without a codec the state starts out default-constructed.
  if (options.codec_module != source::CodecModule::None || options.codec_name) {
    state = marshal::initial_intern_state::with_codec_names(state, target, options.codec_module, options.codec_name);
  }
  // Works on the module and state in place, so it runs before both are moved into the result.
  auto prepared = marshal::initial_intern_state::prepare_module(*module, target, state);
  if (!prepared) return Err(std::move(prepared).error());
  CompiledModule compiled;
  compiled.python_version = target;
  compiled.code = std::move(module);
  compiled.intern_state = std::move(state);
  return compiled;
}

}  // namespace orchestration

}  // namespace tulo::compiler
