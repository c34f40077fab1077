// The test binary's entry: the tests run on a thread with the stack size tulo's workers get,
// since they compile inputs as deep as the compiler accepts (deeper than a default 8 MiB
// main-thread stack holds under the sanitizers).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>

#include "cli/thread_pool.h"

namespace {

struct Arguments {
  int argc;
  char** argv;
  int status;
};

void* run_tests(void* data) {
  auto* arguments = static_cast<Arguments*>(data);
  ::testing::InitGoogleTest(&arguments->argc, arguments->argv);
  arguments->status = RUN_ALL_TESTS();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments{argc, argv, 1};
  if (!tulo::cli::run_on_stack(tulo::cli::kWorkerStackSize, [&] { run_tests(&arguments); })) {
    std::fprintf(stderr, "cannot start the test thread\n");
    return 1;
  }
  return arguments.status;
}
