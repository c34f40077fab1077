// The program with a fault hook, for the tests of internal errors: a file whose name starts with
// "break_compile" breaks an invariant once its module is compiled, one whose name starts with
// "break_write" once its temporary cache file is written whole (a cache file is written through a
// temporary file only when it replaces one; a new one is written unnamed). The message quotes an
// escape character, as a message quoting source text might.
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/invariant.h"

int main(int argc, char** argv) {
  tulo::cli::set_fault_hook([](const std::string& path, tulo::cli::FaultPoint point) {
    std::string_view name = tulo::cli::file_name(path).value_or("");
    bool compile = point == tulo::cli::FaultPoint::Compiled && name.starts_with("break_compile");
    bool write = point == tulo::cli::FaultPoint::TemporaryFileWritten && name.starts_with("break_write");
    TULO_CHECK(!compile && !write, "injected fault \x1b[2J at ", compile ? "compile" : "write");
  });
  return tulo::cli::run(argc, argv);
}
