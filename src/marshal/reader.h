// Reads a marshal stream of a code object back into code-object records: the inverse of the
// writer, for checking the writer against CPython's own cache files. Only tools (remarshal)
// and tests use it: nothing the compiler runs reads a stream.
//
// Back-references give copies of the referenced constant (constants are values), except that
// a referenced code object is the same object and a referenced NaN keeps its identity; a
// local-plus names tuple without a reference flag is its code object's own
// (owns_localsplus_tuple). The rest of the compile pipeline's intern bookkeeping is not in
// the stream and is left empty: writing such a module again takes marshal::infer_bookkeeping
// (marshal/bookkeeping.h) first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code_object/code_object.h"
#include "common/python_version.h"
#include "common/result.h"

namespace tulo::marshal::reader {

struct ReadModule {
  PythonVersion version = kDefaultPythonVersion;
  std::string header;  // the 16 bytes before the stream
  std::shared_ptr<code_object::CodeObject> code;
};

// The stream must hold one code object and nothing after it.
Result<std::shared_ptr<code_object::CodeObject>, std::string> read_code(std::string_view stream);
// A whole .pyc file: the header's magic number names the target.
Result<ReadModule, std::string> read_pyc(std::string_view bytes);

// Applies facts that only the compile pipeline knows, one per line (a fixture's ".facts"
// file): "percent_is_fresh" (the module's "%" constants are a fresh object). An unknown fact
// is an error.
Result<void, std::string> apply_facts(code_object::CodeObject& module, std::string_view facts);

}  // namespace tulo::marshal::reader
