// Name resolution seen in the finished code: small modules compiled through the whole pipeline
// and compared with CPython's code objects of the same sources (tools/symbol_fixtures):
//   names/      every unit's variables with their kinds and its name operations in order
//               (normalised as gen.py writes them: superinstructions split, every LOAD_FAST
//               form read as LOAD_FAST, the implicit names of class bodies left out);
//   unemitted/  co_names of modules whose `if 0:` bodies are never emitted, whose names
//               CPython still records.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "common/str_cat.h"
#include "pipeline/pipeline.h"
#include "support/fixture_file.h"
#include "target/opcodes.h"

namespace tulo::compiler {
namespace {

using constant::ConstantKind;
using target::Opcode;

// One tested release; minor is the text after "3.", used to build fixture file names, failure
// messages and the test names.
struct Target {
  PythonVersion version;
  const char* minor;
};

// GoogleTest finds this overload through the type's namespace and prints a parameter as "3.12"
// instead of as raw bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << "3." << target.minor; }

// The modules (names without ".py") of a fixture folder, sorted.
std::vector<std::string> modules_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& file : tulo::testing::data_files(folder, ".py")) names.push_back(file.substr(0, file.size() - 3));
  return names;
}

// The result refers into the code object that keep owns, so keep must outlive every use of it. A
// failed compile is recorded with EXPECT and yields an empty code object, provided keep came in
// null; a keep already filled would be returned instead.
const code_object::CodeObject& compiled_module(const std::string& source, const std::string& name,
                                               PythonVersion target, std::shared_ptr<const code_object::CodeObject>& keep) {
  pipeline::CompileOptions options;
  options.python_version = target;
  auto compiled = pipeline::compile_module(source, pipeline::SourceFileName::from_path(name + ".py").value(), options);
  EXPECT_TRUE(compiled.ok()) << name << ": " << (compiled.ok() ? "" : compiled.error().debug_string());
  if (compiled.ok()) keep = compiled.value().code;
  // Static, because the reference handed back on failure must stay valid after the return.
  static const code_object::CodeObject empty;
  return keep ? *keep : empty;
}

// One instruction of finished code, EXTENDED_ARG prefixes folded in.
struct Instruction {
  Opcode opcode;
  uint32_t oparg;
};

// Walks the bytecode by first inverting opcode_byte for this target, then reading two-byte units
// and stepping over the inline caches, which are not instructions.
std::vector<Instruction> decode(const std::string& code, PythonVersion target) {
  std::optional<Opcode> by_byte[256];
  for (unsigned raw = 0; raw < 256; ++raw) {
    Opcode opcode = static_cast<Opcode>(raw);
    // Opcode values are not the target's byte values, so each one goes through opcode_byte. Pseudo
    // opcodes and those the target lacks must not claim a byte.
    if (!target::is_pseudo(opcode) && target::has_opcode(target, opcode)) {
      by_byte[target::opcode_byte(opcode, target)] = opcode;
    }
  }
  std::vector<Instruction> out;
  uint32_t prefix = 0;
  for (size_t at = 0; at + 1 < code.size();) {
    std::optional<Opcode> opcode = by_byte[static_cast<uint8_t>(code[at])];
    // Each prefix supplies the higher bits: EXTENDED_ARG 1 followed by an argument byte 0x2C gives
    // 0x12C, that is 300.
    uint32_t oparg = prefix << 8 | static_cast<uint8_t>(code[at + 1]);
    EXPECT_TRUE(opcode.has_value()) << "unknown byte " << int(static_cast<uint8_t>(code[at]));
    // Without the opcode the number of cache units is unknown, so the next instruction cannot be
    // located and decoding stops here.
    if (!opcode) return out;
    // One unit for the instruction plus its caches, two bytes each: four cache units move the
    // position by 10 bytes.
    at += 2 * (1 + size_t{target::inline_cache_count(*opcode, target)});
    if (*opcode == Opcode::EXTENDED_ARG) {
      prefix = oparg;
      continue;
    }
    prefix = 0;
    out.push_back({*opcode, oparg});
  }
  return out;
}

// The unit and its nested units in gen.py's form (depth first, in co_consts order).
void names_text(const code_object::CodeObject& code, bool is_class, PythonVersion target, std::string& out) {
  // Applied to a class body's operations only; its "local" lines are still written in full.
  // std::less<> lets count() take a string_view directly.
  static const std::set<std::string, std::less<>> implicit_class_names = {
      "__module__",    "__qualname__",      "__firstlineno__", "__static_attributes__",
      "__classcell__", "__classdictcell__", "__name__"};
  out += "unit " + code.qualified_name + "\n";
  // Kinds as gen.py computes them: 0x20 local, 0x04 argument, 0x40 cell, 0x80 free.
  const size_t arguments = code.arg_count + code.kwonly_arg_count + ((code.flags & 0x04) != 0) + ((code.flags & 0x08) != 0);
  for (size_t i = 0; i < code.localsplus_names.size(); ++i) {
    const unsigned stored = static_cast<unsigned char>(code.localsplus_kinds[i]);
    unsigned kind = stored & 0x60;
    // Arguments fill the first slots, with the *args and **kwargs slots counted by the two flag
    // bits above. In `def f(a, *b)` slots 0 and 1 qualify; if a nested function captures a, its
    // 0x60 becomes 0x64.
    if ((stored & 0x20) && i < arguments) kind |= 0x04;
    // A free variable is written as 0x80 alone, replacing whatever bits were gathered before.
    if (stored & 0x80) kind = 0x80;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", kind);
    out += str_cat("local ", code.localsplus_names[i].text(), " ", hex, "\n");
  }
  bool seen_resume = false;
  // Writes the slot number, not the variable's name; the name is looked up only to filter class
  // bodies. A slot out of range is still written, so it shows up in the comparison.
  auto slot_line = [&](std::string_view op, uint32_t slot) {
    if (is_class && slot < code.localsplus_names.size() && implicit_class_names.count(code.localsplus_names[slot].text())) return;
    out += str_cat("op ", op, " ", slot, "\n");
  };
  auto name_line = [&](std::string_view op, uint32_t index) {
    // An index past the end becomes "?", which shows up as a text mismatch instead of an
    // out-of-bounds read.
    const std::string_view name = index < code.names.size() ? code.names[index] : "?";
    if (is_class && implicit_class_names.count(name)) return;
    out += str_cat("op ", op, " ", name, "\n");
  };
  for (const Instruction& ins : decode(code.code, target)) {
    const std::string_view op = target::opcode_name(ins.opcode);
    switch (ins.opcode) {
      case Opcode::STORE_FAST_STORE_FAST:
        // The high four bits hold the operand that is handled first: 0x21 reads as slot 2, then
        // slot 1.
        slot_line("STORE_FAST", ins.oparg >> 4);
        slot_line("STORE_FAST", ins.oparg & 15);
        break;
      case Opcode::STORE_FAST_LOAD_FAST:
        slot_line("STORE_FAST", ins.oparg >> 4);
        slot_line("LOAD_FAST", ins.oparg & 15);
        break;
      case Opcode::LOAD_FAST_LOAD_FAST:
      case Opcode::LOAD_FAST_BORROW_LOAD_FAST_BORROW:
        slot_line("LOAD_FAST", ins.oparg >> 4);
        slot_line("LOAD_FAST", ins.oparg & 15);
        break;
      case Opcode::LOAD_FAST:
      case Opcode::LOAD_FAST_CHECK:
      case Opcode::LOAD_FAST_BORROW:
      case Opcode::LOAD_CLOSURE: slot_line("LOAD_FAST", ins.oparg); break;
      case Opcode::STORE_FAST:
      case Opcode::DELETE_FAST:
      // Cell and free variables are indexed in the same localsplus array as plain locals, so
      // slot_line serves for these too.
      case Opcode::STORE_DEREF:
      case Opcode::DELETE_DEREF:
      case Opcode::LOAD_DEREF:
      case Opcode::MAKE_CELL:
      case Opcode::LOAD_FROM_DICT_OR_DEREF: slot_line(op, ins.oparg); break;
      // The low bit is a flag for pushing a NULL as well, not part of the index: 7 means name 3.
      case Opcode::LOAD_GLOBAL: name_line(op, ins.oparg >> 1); break;
      case Opcode::STORE_NAME:
      case Opcode::DELETE_NAME:
      case Opcode::LOAD_NAME:
      case Opcode::STORE_GLOBAL:
      case Opcode::DELETE_GLOBAL:
      case Opcode::LOAD_FROM_DICT_OR_GLOBALS: name_line(op, ins.oparg); break;
      case Opcode::COPY_FREE_VARS: out += str_cat("op COPY_FREE_VARS ", ins.oparg, "\n"); break;
      case Opcode::RETURN_GENERATOR:
      case Opcode::LOAD_LOCALS: out += str_cat("op ", op, " -\n"); break;
      case Opcode::RESUME:
        // Later RESUMEs follow suspension points such as a yield; just the one at the start of the
        // unit is compared.
        if (!seen_resume) out += str_cat("op RESUME ", ins.oparg, "\n");
        seen_resume = true;
        break;
      // Other instructions leave no line, so a difference in them does not fail this test.
      default: break;
    }
  }
  for (const auto& value : code.constants) {
    if (value.kind() == ConstantKind::Code) {
      const code_object::CodeObject& nested = value.code_object();
      // A class body is the one code object without CO_OPTIMIZED.
      names_text(nested, (nested.flags & 0x1) == 0, target, out);
    }
  }
}

class NameFixtures : public ::testing::TestWithParam<Target> {};

TEST_P(NameFixtures, NameOperationsAreCPythons) {
  const Target& target = GetParam();
  const std::string folder = "symbol/names";
  const auto modules = modules_in(folder);
  // Guards against a missing or emptied folder, with which the loop would compare nothing and
  // pass.
  ASSERT_GE(modules.size(), 4u);
  for (const std::string& name : modules) {
    // Declared inside the loop so that a failed compile cannot fall back on the previous module's
    // code.
    std::shared_ptr<const code_object::CodeObject> keep;
    const auto& code =
        compiled_module(tulo::testing::read_data_file(str_cat(folder, "/", name, ".py")), name, target.version, keep);
    std::string ours;
    // A module also lacks CO_OPTIMIZED, so the flag test used for nested units would take it for a
    // class body and drop its own uses of names like __name__.
    names_text(code, false, target.version, ours);
    EXPECT_EQ(ours, tulo::testing::read_data_file(str_cat(folder, "/", name, ".cpython-3", target.minor, ".txt")))
        << name << " (3." << target.minor << ")";
  }
}

TEST_P(NameFixtures, NamesOfUnemittedCodeAreKept) {
  const Target& target = GetParam();
  const std::string folder = "symbol/unemitted";
  const auto modules = modules_in(folder);
  ASSERT_GE(modules.size(), 8u);
  for (const std::string& name : modules) {
    std::shared_ptr<const code_object::CodeObject> keep;
    const auto& code =
        compiled_module(tulo::testing::read_data_file(str_cat(folder, "/", name, ".py")), name, target.version, keep);
    std::string ours, theirs;
    // Kept in co_names order, so a name recorded at the wrong position fails as well as a lost
    // one.
    for (std::string_view text : code.names) ours += str_cat("name ", text, "\n");
    for (const auto& row : tulo::testing::read_rows(str_cat(folder, "/", name, ".cpython-3", target.minor, ".txt"),
                                                    {.comment = "", .skip_blank = false})) {
      // Matches at position 0 only, a prefix test; rows of other kinds are passed over.
      if (row.text.rfind("name ", 0) == 0) theirs += row.text + "\n";
    }
    EXPECT_EQ(ours, theirs) << name << " (3." << target.minor << ")";
  }
}

// Suffixes such as Py312 have no dot because GoogleTest accepts only letters, digits and
// underscores in a parameter's name.
INSTANTIATE_TEST_SUITE_P(Targets, NameFixtures,
                         ::testing::Values(Target{PythonVersion::Py312, "12"}, Target{PythonVersion::Py313, "13"},
                                           Target{PythonVersion::Py314, "14"}, Target{PythonVersion::Py315, "15"}),
                         [](const auto& info) { return str_cat("Py3", info.param.minor); });

}  // namespace
}  // namespace tulo::compiler
