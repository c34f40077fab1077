// Where the first warning CPython issues while it compiles a module comes, as the pipeline
// models it (InternState::warning_names, CodeFacts::built_after_warning), against CPython's
// verdicts for every warning at module level and the first warning of each stage in every
// place (tests/data/marshal/warning_places.txt, written by tools/intern_tables/warning_places.py).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "code_object/code_object.h"
#include "common/python_version.h"
#include "pipeline/pipeline.h"
#include "python/unicode.h"
#include "source/source.h"
#include "support/fixture_file.h"

namespace tulo::pipeline {
namespace {

using code_object::CodeObject;
using constant::ConstantKind;
using constant::ConstantValue;
using marshal::WarningNames;

// Both class bodies hold the same three-member set display, so each yields a code object with an
// equal constant frozenset. CPython builds a set display from a constant frozenset only from three
// constants up, so dropping a member would leave nothing to find.
constexpr std::string_view kWitnesses = "class A: {'IGNORECASE', 'c.', 'd.'}\nclass B: {'IGNORECASE', 'c.', 'd.'}";
// Class B alone, for bodies that hold the witnesses' set themselves; expect_own tells the two
// apart by this name.
constexpr std::string_view kOwnWitness = "class B: {'IGNORECASE', 'c.', 'd.'}";

struct Probe {
  WarningNames warning = WarningNames::None;
  std::shared_ptr<const CodeObject> code;
};

// A failed decode or compile is recorded as a test failure and gives a Probe with null code, which
// callers must test before they walk it.
Probe compile_probe(const std::string& bytes, PythonVersion target) {
  source::DecodeOptions decode;
  decode.target = target;
  decode.character_named = &python::lookup_character_name;
  auto decoded = source::decode_source(bytes, decode);
  EXPECT_TRUE(decoded.ok()) << bytes;
  if (!decoded.ok()) return {};
  CompileOptions options;
  options.python_version = target;
  auto compiled = compile_module(decoded.value(), SourceFileName::from_path("m.py").value(), options);
  EXPECT_TRUE(compiled.ok()) << bytes << (compiled.ok() ? "" : compiled.error().debug_string());
  if (!compiled.ok()) return {};
  return Probe{compiled.value().intern_state.warning_names(), compiled.value().code};
}

// Looks only at the constants of this one code object, and one member text is enough to recognise
// the set; nested code objects are left to witness_holders.
bool holds_witness_set(const CodeObject& code) {
  for (const ConstantValue& c : code.constants) {
    if (!c.is(ConstantKind::FrozenSet)) continue;
    for (const ConstantValue& member : c.elements()) {
      if (member.is(ConstantKind::Str) && member.text() == "IGNORECASE") return true;
    }
  }
  return false;
}

// The code objects holding the witnesses' set: (name, built after the code generator's warning).
void witness_holders(const CodeObject& code, std::vector<std::pair<std::string, bool>>& out) {
  // A code object without the set is not listed, but its nested ones are still searched, so
  // holders at any depth are found, outer before inner.
  if (holds_witness_set(code)) out.emplace_back(code.name, code.intern_facts.built_after_warning);
  for (const ConstantValue& c : code.constants) {
    if (c.is(ConstantKind::Code)) witness_holders(c.code_object(), out);
  }
}

// The head stays first whichever way the other two parts are ordered. An empty head adds no blank
// line: "", "a", "b" give "a\nb\n".
std::string source_of(const std::string& head, std::string_view first, std::string_view second) {
  std::string out = head.empty() ? "" : head + "\n";
  return out.append(first).append("\n").append(second).append("\n");
}

// Every holder but class B (the place's own code objects) built after the warning, or none.
void expect_own(const Probe& probe, bool after, const std::string& what) {
  std::vector<std::pair<std::string, bool>> holders;
  witness_holders(*probe.code, holders);
  for (const auto& [name, flagged] : holders) {
    // B is the appended witness, not part of the place under test, so its flag is not judged here.
    if (name != "B") {
      EXPECT_EQ(flagged, after) << what << ": code object " << name;
    }
  }
}

// A and B built after the warning where `after`, before it otherwise.
void expect_witnesses(const Probe& probe, bool after, const std::string& what) {
  std::vector<std::pair<std::string, bool>> holders;
  witness_holders(*probe.code, holders);
  for (const auto& [name, flagged] : holders) EXPECT_EQ(flagged, after) << what << ": class " << name;
}

TEST(WarningPlaces, ThePipelineModelsWhereCPythonWarns) {
  const auto probes =
      tulo::testing::read_records("marshal/warning_places.txt", {.record = "probe", .texts = {"head", "body"}});
  // A floor on the record count keeps a truncated fixture file from passing unnoticed.
  ASSERT_GT(probes.size(), 500u);
  size_t checked = 0;
  for (const tulo::testing::FixtureRecord& probe : probes) {
    const std::string head = probe.has("head") ? probe.text_of("head") : "";
    const std::string& body = probe.text_of("body");
    // Each word pairs a target with its verdict, as in "3.12=codegen", and is split at the first
    // equals sign.
    for (const std::string& word : tulo::testing::split_fields(probe.find("verdicts")->rest, ' ')) {
      const size_t eq = word.find('=');
      ASSERT_NE(eq, std::string::npos) << probe.where();
      const PythonVersion target = parse_python_version(word.substr(0, eq)).value();
      const std::string verdict = word.substr(eq + 1);
      SCOPED_TRACE(probe.where() + ": " + probe.name + " on " + word);
      // Counted before any skip below, so the final floor measures verdicts read, not probes fully
      // compared.
      ++checked;
      // Here the body has the set in its own code objects: "own" wants them flagged as built after
      // the warning, "before-own" wants them unflagged.
      if (verdict == "own" || verdict == "before-own") {
        const Probe own = compile_probe(source_of(head, body, kOwnWitness), target);
        if (!own.code) continue;
        // With names affected from the start, the code generator's warning no longer decides
        // anything, so "own" accepts that state too.
        if (verdict == "own" && own.warning == WarningNames::FromStart) continue;
        EXPECT_EQ(own.warning, WarningNames::AfterCodeGeneratorWarning);
        expect_own(own, verdict == "own", "own");
        continue;
      }
      // The same body is compiled with the witnesses on either side of it, which shows on which
      // side of the warning they are built.
      const Probe before = compile_probe(source_of(head, kWitnesses, body), target);
      const Probe after = compile_probe(source_of(head, body, kWitnesses), target);
      if (!before.code || !after.code) continue;
      if (verdict == "none") {
        EXPECT_EQ(before.warning, WarningNames::None);
        EXPECT_EQ(after.warning, WarningNames::None);
      } else if (verdict == "start") {
        EXPECT_EQ(before.warning, WarningNames::FromStart);
        EXPECT_EQ(after.warning, WarningNames::FromStart);
      } else if (verdict == "codegen" || verdict == "late") {
        // Both verdicts give the same module state and differ only in the witnesses placed after
        // the body: flagged for "codegen", unflagged for "late". Witnesses placed before the body
        // are unflagged in both.
        EXPECT_EQ(before.warning, WarningNames::AfterCodeGeneratorWarning);
        EXPECT_EQ(after.warning, WarningNames::AfterCodeGeneratorWarning);
        expect_witnesses(before, false, "witnesses before");
        expect_witnesses(after, verdict == "codegen", "witnesses after");
      } else {
        ADD_FAILURE() << "unknown verdict " << verdict;
      }
    }
  }
  EXPECT_GT(checked, 1500u);
}

}  // namespace
}  // namespace tulo::pipeline
