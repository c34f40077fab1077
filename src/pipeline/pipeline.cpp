#include "pipeline/pipeline.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "assembler/backend.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/syntax/early_warnings.h"
#include "compiler/syntax/syntax.h"
#include "marshal/bookkeeping.h"
#include "marshal/interning/facts.h"
#include "marshal/interning/frozenset_rebuilds.h"
#include "marshal/interning/start_up.h"
#include "marshal/writer.h"
#include "pipeline/messages.h"
#include "python/bracket_depth.h"
#include "python/lexer.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "python/spelled_names.h"
#include "python/unicode.h"
#include "target/changes.h"

namespace tulo::pipeline {

using code_object::CodeObject;
using compiler::CompileError;
using compiler::CompileResult;

CompileResult<std::shared_ptr<const SourceFileName>> SourceFileName::from_path(std::string_view path) {
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) return Err(CompileError::invalid_filename());
  auto name = std::make_shared<SourceFileName>();
  name->text.reserve(path.size());
  name->has_surrogates = source::append_surrogate_escaped(name->text, path);
  return std::shared_ptr<const SourceFileName>(std::move(name));
}

namespace {

// What the code generator learnt about the interpreter's objects while compiling the module,
// handed on to the module's record.
using marshal::interning::ModuleFacts;

// ---- The stages, in the order they run -----------------------------------------------------

// Decode: the BOM and the coding declaration choose the codec; line breaks become "\n".
Result<source::DecodedSource, source::SourceDecodeError> decode(std::string_view bytes, PythonVersion target) {
  source::DecodeOptions options;
  options.target = target;  // codec aliases and tables differ by release
  options.invalid_utf8_in_comments = !target::refuses_invalid_utf8_in_comments(target);
  options.character_named = &python::lookup_character_name;  // unicode_escape's \N{...}
  return source::decode_source(bytes, options);
}

// Check the decoded text: the 3.12 and 3.13 tokenizers skip a comment's bytes without decoding
// them, so the decoder replaced invalid UTF-8 there; anywhere else it fails the decoding.
Result<void, source::SourceDecodeError> check_decoded_text(const source::DecodedSource& source, PythonVersion target) {
  if (source.replaced_bytes.empty() || python::offsets_inside_comments(source.text(), source.replaced_bytes, target)) {
    return {};
  }
  return Err(source::SourceDecodeError::invalid_utf8(*source.replaced_error));
}

// Parse for the target: the bracket-depth pre-check (CPython's tokenizer reports it before any
// later syntax error), parse errors, then syntax the target does not support.
CompileResult<python::ParseResult> parse_module(const source::DecodedSource& source, PythonVersion target) {
  namespace brackets = python::bracket_depth;
  const std::string_view text = source.text();
  python::ParseOptions parse_options{python::ParseMode::Module, target};
  parse_options.last_line_unterminated = source.last_line_unterminated;
  parse_options.raw_carriage_returns = source.raw_carriage_returns;
  parse_options.line_starts = true;
  python::ParseResult parsed = python::parse(text, parse_options);
  // A text the parser accepted with shallow brackets needs no second lexing: the lexer saw
  // the same bracket tokens that `check_bracket_depth` would count.
  const bool accepted = parsed.errors.empty() && parsed.module != nullptr && parsed.unsupported.empty();
  if ((!accepted || parsed.deepest_brackets > brackets::kMaxBracketDepth) && brackets::needs_bracket_check(text)) {
    if (std::optional<python::TextRange> bracket =
            brackets::check_bracket_depth(text, target, source.raw_carriage_returns)) {
      return Err(CompileError::invalid_syntax("too many nested parentheses", *bracket));
    }
  }
  // 3.12's parser fails with a SystemError on a string token that starts at a carriage return a
  // codec decoded, unless an error before it ends the parse first; no later 3.12 release reads
  // such a carriage return otherwise.
  if (parsed.string_after_raw_return &&
      (parsed.errors.empty() || parsed.errors.front().met_at >= *parsed.string_after_raw_return)) {
    return Err(CompileError::refused_by_release(
        target, "SystemError: Parser/string_parser.c:226: bad argument to internal function"));
  }
  if (!parsed.errors.empty()) return Err(CompileError::parse(std::move(parsed.errors.front())));
  if (parsed.module == nullptr) return Err(CompileError::internal("parser did not return a module"));
  if (!parsed.unsupported.empty()) {
    const python::UnsupportedSyntaxError& first = parsed.unsupported.front();
    return Err(CompileError::invalid_syntax(first.message(), first.range));
  }
  return parsed;
}

// Whether the marshal stage needs to know of names the parser interned (python/spelled_names.h):
// a module whose set displays make constant frozensets, or one with a non-ASCII name (3.12's
// one-character names, and the non-ASCII texts that a name tuple may have interned first).
bool reads_parser_names(const python::Module& module) { return !module.set_displays.empty() || module.normalizes_names; }

// The names the parser interned that the marshal stage needs to know of, read from the tokens
// once the code objects are built: which member texts of the module's frozensets held by two or
// more code objects and which texts that name tuples interned first (`through_name_tuples`)
// the source spells as names, and on 3.12 its one-character names from U+0080 to U+00FF.
python::SpelledNames parser_names(const python::ParseResult& parsed, const CodeObject& code, std::string_view text,
                                  const marshal::interning::TextList& through_name_tuples, PythonVersion target) {
  const python::Module& module = *parsed.module;
  TextFilter candidates;
  bool candidates_matter =
      !module.set_displays.empty() && marshal::interning::collect_repeated_frozenset_name_texts(code, target, candidates);
  for (const std::string& t : through_name_tuples) candidates.add(t);
  candidates_matter = candidates_matter || !through_name_tuples.empty();
  const bool latin1_char_names = target::marks_small_strings_interned(target) && module.normalizes_names;
  if (!candidates_matter && !latin1_char_names) return {};
  return python::find_spelled_names(parsed.tokens, text, target, candidates, module.normalizes_names,
                                    latin1_char_names);
}

// Validate and analyse scopes: one walk builds the symbol table and raises CPython's
// compile-time syntax errors. Neither the code-unit layout nor the scope records: the code
// generator opens every unit from its block.
CompileResult<compiler::scope::ModuleAnalysis> analyse_scopes(const python::Module& module, std::string_view text,
                                                              const CompileOptions& options) {
  return compiler::syntax::validate_and_analyze(module, options.python_version, text,
                                                compiler::scope::AnalysisOptions{.class_cell_fixes = options.class_cell_fixes});
}

// The flow graph, the target's passes and the final layout of one closed unit: its code
// object, built where the enclosing unit's constant holds it.
CompileResult<std::shared_ptr<CodeObject>> finish_unit(assembler::InstructionSequence&& sequence,
                                                       assembler::UnitMetadata& metadata, PythonVersion target,
                                                       const code_object::SharedText& file_name, bool file_name_is_raw) {
  auto code = assembler::compile_code_unit(std::move(sequence), std::move(metadata), target, file_name);
  if (code) code.value()->file_name_is_raw = file_name_is_raw;
  return code;
}

// Generate code: the code generator over the whole module; every unit it closes goes through
// finish_unit. `line_starts`: the lexer's.
CompileResult<std::shared_ptr<CodeObject>> generate_code(const python::Module& module,
                                                         compiler::scope::ModuleAnalysis& analysis,
                                                         const source::DecodedSource& source,
                                                         std::vector<uint32_t>&& line_starts,
                                                         const SourceFileName& file_name, PythonVersion target,
                                                         bool watches_warnings, ModuleFacts& facts) {
  compiler::codegen::Codegen::Options codegen_options;
  codegen_options.target = target;
  codegen_options.file_name = file_name.text;
  codegen_options.watches_warnings = watches_warnings;
  const bool raw_file_name = file_name.has_surrogates;
  codegen_options.backend = [raw_file_name](assembler::InstructionSequence&& sequence, assembler::UnitMetadata&& metadata,
                                            PythonVersion unit_target, const code_object::SharedText& unit_file_name) {
    return finish_unit(std::move(sequence), metadata, unit_target, unit_file_name, raw_file_name);
  };
  const std::string_view text = source.text();
  auto line_index =
      python::LineIndex::from_line_starts(text, std::move(line_starts), source.ascii, source.raw_carriage_returns);
  compiler::codegen::Codegen generator(module, analysis, text, std::move(line_index), std::move(codegen_options));
  auto code = generator.compile_module();
  if (!code) return Err(std::move(code).error());
  facts = generator.take_intern_facts();
  return code;
}

// Record the module's facts for marshal: what the code generator learnt about the
// interpreter's objects, and what the finished code objects show. Kept out of line so that
// profiles count it with the marshal stage it prepares.
[[gnu::noinline]] std::shared_ptr<CodeObject> record_module(std::shared_ptr<CodeObject> module, ModuleFacts&& facts) {
  module->module_record.emplace(std::move(facts));
  marshal::infer_bookkeeping(*module);
  return module;
}

// The run's intern state, with the names that the source's declared codec, and the Unicode
// database module that decoding or parsing the source loaded, made the interpreter intern for
// this one compilation. The parser loads that module before it builds any code object, so its
// names count as interned from the start; so do the names of the first warning's imports where
// decoding, the parser or a pass before code generation warned, and where the code generator
// warned, for the code objects built after it.
marshal::InternState intern_state_for(const source::DecodedSource& source, marshal::interning::UnicodeDataLoads loads,
                                      marshal::WarningNames warning, PythonVersion target) {
  marshal::InternState state;
  state.set_warning_names(warning);
  loads.character_names |= source.loads_character_names;
  if (source.codec_module != source::CodecModule::None || source.codec_name || loads.any()) {
    state = marshal::interning::with_codec_names(state, target, source.codec_module, source.codec_name, loads);
  }
  return state;
}

// Where the first warning's names count (from 3.13 on): from the start where decoding, the
// parser or a pass before code generation warned, else, once the code generator has run, for
// the code objects built after its first warning.
marshal::WarningNames early_warning(const source::DecodedSource& source, const python::Module& module,
                                    const compiler::scope::ModuleAnalysis& analysis, PythonVersion target) {
  if (!target::warnings_import_modules(target)) return marshal::WarningNames::None;
  const bool future_annotations = (analysis.symbols.future_flags() & compiler::scope::kFutureAnnotations) != 0;
  if (source.warns || module.warns ||
      compiler::syntax::warns_before_code_generation(module, target, future_annotations)) {
    return marshal::WarningNames::FromStart;
  }
  return marshal::WarningNames::None;
}

// Marshal: the module's code object, in the calling thread's marshal buffer, or the target's
// refusal of a stream nested too deep.
CompileResult<std::string_view> marshal_module(const CompiledModule& module) {
  TULO_CHECK(module.code, "compiled module for ", version_text(module.python_version),
             " carries no code object to marshal");
  return marshal::write_module(*module.code, module.python_version, module.intern_state);
}

// "failed to STEP PATH: REASON", on one line.
std::string failed(std::string_view step, std::string_view path, std::string_view reason) {
  return str_cat("failed to ", step, " ", shown_path(path), ": ", shown_text(reason));
}

}  // namespace

// The stages, each a line with its failure: decode, check the decoded text, compile_module's
// stages below (parse, validate and analyse scopes, generate code, record the module's facts),
// marshal.
Result<std::string_view, std::string> compile_source(std::string_view bytes, std::string_view path,
                                                     const CompileOptions& options) {
  const PythonVersion target = options.python_version;
  auto file_name = SourceFileName::from_path(path);
  if (!file_name) return Err(failed("compile", path, file_name.error().message()));
  auto decoded = decode(bytes, target);
  if (!decoded) return Err(failed("decode", path, decoded.error().message()));
  auto checked = check_decoded_text(decoded.value(), target);
  if (!checked) return Err(failed("decode", path, checked.error().message()));
  auto module = compile_module(decoded.value(), std::move(file_name).value(), options);
  if (!module) return Err(failed("compile", path, module.error().message()));
  auto marshalled = marshal_module(module.value());
  if (!marshalled) return Err(failed("compile", path, marshalled.error().message()));
  return marshalled.value();
}

CompileResult<CompiledModule> compile_module(const source::DecodedSource& source,
                                             std::shared_ptr<const SourceFileName> file_name,
                                             const CompileOptions& options) {
  // The stages' small results keep their errors in the thread's pool until this returns; the
  // module's own result holds its error by value.
  ErrorScope errors;
  const PythonVersion target = options.python_version;
  ModuleFacts facts;
  std::shared_ptr<CodeObject> code;
  marshal::interning::UnicodeDataLoads unicode_data;
  marshal::WarningNames warning = marshal::WarningNames::None;
  {
    auto parsed = parse_module(source, target);
    if (!parsed) return Err(std::move(parsed).error());
    const python::Module& module = *parsed.value().module;
    // Where nothing reads the tokens after the parser, their room goes to the thread's next
    // parse now rather than with the parse result.
    const bool reads_names = reads_parser_names(module);
    if (!reads_names) parsed.value().release_tokens();
    unicode_data.character_names = module.looks_up_character_names;
    unicode_data.name_normalization = module.normalizes_names;
    auto analysis = analyse_scopes(module, source.text(), options);
    if (!analysis) return Err(std::move(analysis).error());
    warning = early_warning(source, module, analysis.value(), target);
    const bool watches_warnings = target::warnings_import_modules(target) && warning == marshal::WarningNames::None;
    auto generated = generate_code(module, analysis.value(), source, std::move(parsed.value().line_starts), *file_name,
                                   target, watches_warnings, facts);
    if (!generated) return Err(std::move(generated).error());
    code = std::move(generated).value();
    if (code->intern_facts.built_after_warning) warning = marshal::WarningNames::AfterCodeGeneratorWarning;
    python::SpelledNames names;
    if (reads_names) names = parser_names(parsed.value(), *code, source.text(), facts.interned_through_name_tuples, target);
    // A text a name tuple interned first is interned in every constant of it, unless the parser
    // had interned it already as a name the source spells, or start-up had.
    for (const std::string& t : facts.interned_through_name_tuples) {
      if (!names.candidates.contains(t) && !marshal::interning::is_initially_interned(target, t)) {
        facts.canonical_strings.insert(t);
      }
    }
    facts.parser_names = std::move(names.candidates);
    facts.latin1_char_names[0] = names.latin1_char_names[0];
    facts.latin1_char_names[1] = names.latin1_char_names[1];
  }  // the syntax tree and the analysis go before the marshal stage allocates
  CompiledModule compiled;
  compiled.python_version = target;
  compiled.code = record_module(std::move(code), std::move(facts));
  compiled.intern_state = intern_state_for(source, unicode_data, warning, target);
  return compiled;
}

CompileResult<CompiledModule> compile_module(std::string_view text, std::shared_ptr<const SourceFileName> file_name,
                                             const CompileOptions& options) {
  return compile_module(source::DecodedSource::borrowed(text), std::move(file_name), options);
}

Result<std::string, std::string> compile_source_bytes(std::string_view bytes, std::string_view path,
                                                      const CompileOptions& options) {
  ErrorScope errors;  // the result below holds its error by value
  Result<std::string_view, std::string> code = compile_source(bytes, path, options);
  if (!code) return Err(std::move(code).error());
  return std::string(code.value());
}

}  // namespace tulo::pipeline
