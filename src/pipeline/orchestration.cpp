#include "pipeline/orchestration.h"

#include <cstring>

#include "assembler/backend.h"
#include "compiler/codegen/codegen.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/syntax/syntax.h"
#include "marshal/bookkeeping.h"
#include "marshal/initial_intern_state.h"
#include "python/bracket_depth.h"
#include "python/line_index.h"
#include "python/parser.h"

namespace tulo::compiler {

CompileResult<std::shared_ptr<const SourceFileName>> SourceFileName::from_path(std::string_view path) {
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) return Err(CompileError::invalid_filename());
  auto name = std::make_shared<SourceFileName>();
  name->text.reserve(path.size());
  name->has_surrogates = source::append_surrogate_escaped(name->text, path);
  return std::shared_ptr<const SourceFileName>(std::move(name));
}

namespace orchestration {

namespace {

// What the code generator learnt about the interpreter's objects while compiling the module,
// handed on to the module's record.
struct ModuleFacts {
  std::vector<std::string> qualnames_met_earlier;
  std::vector<std::string> import_dotted_names;
  std::vector<std::string> dropped_class_qualnames;
  bool percent_is_fresh = false;
  std::vector<std::string> identifier_constant_texts;
  bool empty_bytes_is_fresh = false;
};

// The flow graph and the final layout of one closed unit: its code object, built where the
// enclosing unit's constant holds it.
CompileResult<std::shared_ptr<code_object::CodeObject>> finish_unit(assembler::InstructionSequence&& sequence,
                                                                    assembler::UnitMetadata& metadata,
                                                                    PythonVersion target,
                                                                    const code_object::SharedText& file_name,
                                                                    bool file_name_is_raw) {
  auto code = assembler::compile_code_unit(std::move(sequence), std::move(metadata), target, file_name);
  if (code) code.value()->file_name_is_raw = file_name_is_raw;
  return code;
}


// Parses the module for the target: the bracket-depth pre-check (CPython's tokenizer reports
// it before any later syntax error), parse errors, then syntax the target does not support.
CompileResult<python::ParseResult> parse_module(std::string_view text, const CompileOptions& options) {
  const PythonVersion target = options.python_version;
  python::ParseOptions parse_options{python::ParseMode::Module, target};
  parse_options.last_line_unterminated = options.last_line_unterminated;
  parse_options.line_starts = true;
  python::ParseResult parsed = python::parse(text, parse_options);
  // A text the parser accepted with shallow brackets needs no second lexing: the lexer saw
  // the same bracket tokens that `check_bracket_depth` would count.
  const bool accepted = parsed.errors.empty() && parsed.module != nullptr && parsed.unsupported.empty();
  if ((!accepted || parsed.deepest_brackets > python::bracket_depth::kMaxBracketDepth) &&
      python::bracket_depth::needs_bracket_check(text)) {
    if (std::optional<python::TextRange> bracket = python::bracket_depth::check_bracket_depth(text, target)) {
      return Err(CompileError::invalid_syntax("too many nested parentheses", *bracket));
    }
  }
  if (!parsed.errors.empty()) return Err(CompileError::parse(std::move(parsed.errors.front())));
  if (parsed.module == nullptr) return Err(CompileError::internal("parser did not return a module"));
  if (!parsed.unsupported.empty()) {
    const python::UnsupportedSyntaxError& first = parsed.unsupported.front();
    return Err(CompileError::invalid_syntax(first.message(), first.range));
  }
  return parsed;
}

// The code generator over the whole module; every unit it closes goes through the flow graph,
// the target's passes and the final layout (finish_unit). `line_starts`: the lexer's.
CompileResult<std::shared_ptr<code_object::CodeObject>> generate_code(const python::Module& module,
                                                                      scope::ModuleAnalysis& analysis,
                                                                      std::string_view text,
                                                                      std::vector<uint32_t>&& line_starts,
                                                                      std::optional<bool> text_is_ascii,
                                                                      const SourceFileName& file_name,
                                                                      PythonVersion target, ModuleFacts& facts) {
  codegen::Codegen::Options codegen_options;
  codegen_options.target = target;
  codegen_options.file_name = file_name.text;
  const bool raw_file_name = file_name.has_surrogates;
  codegen_options.backend = [raw_file_name](assembler::InstructionSequence&& sequence, assembler::UnitMetadata&& metadata,
                                            PythonVersion unit_target, const code_object::SharedText& unit_file_name) {
    return finish_unit(std::move(sequence), metadata, unit_target, unit_file_name, raw_file_name);
  };
  auto line_index = python::LineIndex::from_line_starts(text, std::move(line_starts), text_is_ascii);
  codegen::Codegen generator(module, analysis, text, std::move(line_index), std::move(codegen_options));
  auto code = generator.compile_module();
  if (!code) return Err(std::move(code).error());
  const FxHashSet<std::string>& met_earlier = generator.qualnames_met_earlier();
  facts.qualnames_met_earlier.assign(met_earlier.begin(), met_earlier.end());
  const FxHashSet<std::string>& dotted = generator.import_dotted_names();
  facts.import_dotted_names.assign(dotted.begin(), dotted.end());
  facts.dropped_class_qualnames = generator.qualnames_of_dropped_class_bodies();
  facts.percent_is_fresh = generator.percent_is_fresh();
  facts.identifier_constant_texts = generator.identifier_constant_texts();
  facts.empty_bytes_is_fresh = generator.empty_bytes_is_fresh();
  return code;
}

// The module's record for the marshal stage: what the code generator learnt about the
// interpreter's objects, and what the finished code objects show. Kept out of line so that
// profiles count it with the marshal stage it prepares.
[[gnu::noinline]] std::shared_ptr<code_object::CodeObject> record_module(std::shared_ptr<code_object::CodeObject> module,
                                                                         ModuleFacts&& facts) {
  module->module_record.emplace();
  module->module_record->qualnames_met_earlier.insert(facts.qualnames_met_earlier.begin(),
                                                      facts.qualnames_met_earlier.end());
  for (std::string& name : facts.import_dotted_names) module->module_record->import_dotted_names.insert(std::move(name));
  for (std::string& name : facts.dropped_class_qualnames) {
    module->module_record->dropped_class_qualnames.insert(std::move(name));
  }
  marshal::infer_bookkeeping(*module);
  module->module_record->percent_is_fresh = facts.percent_is_fresh;
  for (std::string& text : facts.identifier_constant_texts) {
    module->module_record->canonical_strings.insert(std::move(text));
  }
  module->module_record->empty_bytes_keyed = facts.empty_bytes_is_fresh;
  return module;
}

// The run's intern state, with the names the source's codec made the interpreter intern.
marshal::InternState intern_state_for(const CompileOptions& options) {
  marshal::InternState state;
  if (options.codec_module != source::CodecModule::None || options.codec_name) {
    state = marshal::initial_intern_state::with_codec_names(state, options.python_version, options.codec_module,
                                                            options.codec_name);
  }
  return state;
}

}  // namespace

CompileResult<CompiledModule> compile_module(std::string_view text, std::shared_ptr<const SourceFileName> file_name,
                                             const CompileOptions& options, std::optional<bool> text_is_ascii) {
  // The stages' small results keep their errors in the thread's pool until this returns; the
  // module's own result holds its error by value.
  ErrorScope errors;
  const PythonVersion target = options.python_version;
  CompiledModule compiled;
  compiled.python_version = target;
  ModuleFacts facts;

  std::shared_ptr<code_object::CodeObject> module_code;
  {
    auto parsed = parse_module(text, options);
    if (!parsed) return Err(std::move(parsed).error());
    // Nothing reads the tokens after the parser: their room goes to the thread's next parse
    // now rather than with the parse result.
    parsed.value().release_tokens();
    const python::Module& module = *parsed.value().module;
    // Neither the code-unit layout nor the scope records: the code generator opens every unit
    // from its block.
    auto analysis = syntax::validate_and_analyze(module, target, text, scope::AnalysisOptions{});
    if (!analysis) return Err(std::move(analysis).error());
    auto code = generate_code(module, analysis.value(), text, std::move(parsed.value().line_starts), text_is_ascii,
                              *file_name, target, facts);
    if (!code) return Err(std::move(code).error());
    module_code = std::move(code).value();
  }  // the syntax tree and the analysis go before the marshal stage allocates
  compiled.code = record_module(std::move(module_code), std::move(facts));
  compiled.intern_state = intern_state_for(options);
  return compiled;
}

}  // namespace orchestration

}  // namespace tulo::compiler
