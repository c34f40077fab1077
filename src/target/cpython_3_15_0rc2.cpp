// CPython v3.15.0rc2.
#include "target/mod.h"

namespace tulo::target {

// Constant data for 3.15, whose nesting limit and refusal message come from its compile_stack; of
// the four targets it alone turns on folds_appended_constant_displays, which defaults to false.
const Target kCpython_3_15_0rc2 = {
    .implementation = "cpython",
    .version_text = "v3.15.0rc2",
    .source_revision = "0000000000000000000000000000000000000000",
    .magic_word = 0x0A0D0E52,  // magic number 3666
    .major = 3,
    .minor = 15,
    .patch = 0,
    .max_nesting_depth = 0,
    .compile_stack = &kCompileStack_3_15_0rc2,
    .max_marshal_depth = 2000,
    .max_handler_depth = 22,
    .folds_appended_constant_displays = true,
};

}  // namespace tulo::target
