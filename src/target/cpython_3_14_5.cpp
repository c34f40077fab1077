// CPython v3.14.5.
#include "target/mod.h"

namespace tulo::target {

// Constant data for 3.14: the non-null compile_stack makes max_nesting_depth() ask the stack
// model, so the 0 stored here does not act as a limit.
const Target kCpython_3_14_5 = {
    .implementation = "cpython",
    .version_text = "v3.14.5",
    .source_revision = "0000000000000000000000000000000000000000",
    .magic_word = 0x0A0D0E2B,  // magic number 3627
    .major = 3,
    .minor = 14,
    .patch = 5,
    .max_nesting_depth = 0,
    .compile_stack = &kCompileStack_3_14_5,
    .max_marshal_depth = 2000,
    .max_handler_depth = 22,
};

}  // namespace tulo::target
