// CPython v3.13.15.
#include "target/mod.h"

namespace tulo::target {

// Constant data for 3.13, reached through target_for; compile_stack stays null, so
// max_nesting_depth() and nesting_refusal() use the fixed limit of 9997.
const Target kCpython_3_13_15 = {
    .implementation = "cpython",
    .version_text = "v3.13.15",
    .source_revision = "0000000000000000000000000000000000000000",
    .magic_word = 0x0A0D0DF3,  // magic number 3571
    .major = 3,
    .minor = 13,
    .patch = 15,
    .max_nesting_depth = 9997,
    .max_marshal_depth = 2000,
    .max_handler_depth = 22,
};

}  // namespace tulo::target
