// CPython v3.12.14.
#include "target/mod.h"

namespace tulo::target {

const Target kCpython_3_12_14 = {
    .implementation = "cpython",
    .version_text = "v3.12.14",
    .source_revision = "0000000000000000000000000000000000000000",
    .magic_word = 0x0A0D0DCB,  // magic number 3531
    .major = 3,
    .minor = 12,
    .patch = 14,
    .max_nesting_depth = 9997,
    .max_marshal_depth = 2000,
    // As in pyodide's 3.12.7 (pyenv's 3.12.1, older, holds two fewer).
    .max_handler_depth = 22,
};

}  // namespace tulo::target
