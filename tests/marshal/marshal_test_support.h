// Small builders for marshal tests: code objects and constants made by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "marshal/writer.h"

namespace tulo::marshal::testing {

using constant::ConstantValue;
using constant::ConstantVector;
using CV = ConstantValue;

// Tests that loop over this list run once per target. Slice constants are refused before 3.14, so
// tests that use them pick their versions themselves.
constexpr PythonVersion kAllVersions[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                          PythonVersion::Py315};

inline std::shared_ptr<code_object::CodeObject> code(std::string name, ConstantVector constants,
                                                     std::vector<std::string> names = {},
                                                     std::vector<std::string> locals = {}) {
  auto c = std::make_shared<code_object::CodeObject>();
  c->name = name;
  // The name is copied into the field above before it is moved here; in the other order the first
  // field would get a moved-from string.
  c->qualified_name = std::move(name);
  c->file_name = "m.py";
  c->first_line = 1;
  // The explicit length keeps the zero byte, at which a plain literal would end.
  c->code = std::string("\x97\x00", 2);
  c->constants = std::move(constants);
  c->names = c->keep_names(std::move(names));
  // One kind byte per local, so the count must be taken before the next line moves the list away.
  c->localsplus_kinds = std::string(locals.size(), '\x20');
  c->localsplus_names = c->keep_names(std::move(locals));
  // Asks the stored names, because the parameter has been moved from by now.
  c->flags = c->localsplus_names.empty() ? 0 : 0x3;
  c->line_table = std::string("\x80\x00", 2);
  return c;
}

inline std::shared_ptr<code_object::CodeObject> module(ConstantVector constants, std::vector<std::string> names = {}) {
  return code("<module>", std::move(constants), std::move(names));
}

inline ConstantValue str(std::string s) { return CV::str(std::move(s)); }
inline ConstantValue tuple(ConstantVector v) { return CV::tuple(std::move(v)); }
inline ConstantValue frozenset(ConstantVector v) { return CV::frozenset(std::move(v)); }

// The whole marshal stream of a module code object.
inline std::string marshal(const code_object::CodeObject& m, PythonVersion v, const InternState& state = {}) {
  std::string out;
  auto written = write_module(m, v, state, out);
  // A non-fatal failure, since the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  if (!written) ADD_FAILURE() << written.error().message();
  return out;
}

// The stream from the start of the module's co_consts on (the module's own first fields
// come before it: a code header of 21 bytes and co_code).
inline std::string from_constants(const std::string& stream, const code_object::CodeObject& m) {
  // Type byte and 20 header bytes, then co_code as a type byte, a 4-byte length and its contents.
  // With the 2-byte code made above, the constants start at offset 28.
  return stream.substr(1 + 20 + 1 + 4 + m.code.size());
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string hex(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that the shift gives an index from 0 to 15 for high bytes too: 0xE9 becomes "e9
  // ".
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

}  // namespace tulo::marshal::testing
