// The program with a fault hook, for the tests of failures in the middle of a file: a file whose
// name starts with "break_compile" breaks an invariant once its module is compiled, one whose
// name starts with "break_write" once its temporary cache file is written whole (a cache file is
// written through a temporary file only when it replaces one; a new one is written unnamed). The
// message quotes an escape character, as a message quoting source text might. Names starting
// with "oom_compile" and "oom_write" run out of memory at the same points instead.
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/invariant.h"
#include "common/out_of_memory.h"

int main(int argc, char** argv) {
  tulo::cli::set_fault_hook([](const std::string& path, tulo::cli::FaultPoint point) {
    std::string_view name = tulo::cli::file_name(path).value_or("");
    bool compiled = point == tulo::cli::FaultPoint::Compiled;
    bool written = point == tulo::cli::FaultPoint::TemporaryFileWritten;
    if ((compiled && name.starts_with("oom_compile")) || (written && name.starts_with("oom_write"))) {
      tulo::out_of_memory();
    }
    bool compile = compiled && name.starts_with("break_compile");
    bool write = written && name.starts_with("break_write");
    TULO_CHECK(!compile && !write, "injected fault \x1b[2J at ", compile ? "compile" : "write");
  });
  return tulo::cli::run(argc, argv);
}
