#include "common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace tulo {
namespace {

// Pieces larger than a pipe holds go out whole and in order, empty pieces skipped; a descriptor
// that cannot be written gives its errno.
TEST(WriteAll, WritesEveryPieceInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string large(300000, 'b');
  large[0] = 'B';
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
  });
  EXPECT_EQ(write_all(fds[1], {"a", "", large, "c", std::string(70000, 'd'), ""}), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, "a" + large + "c" + std::string(70000, 'd'));

  int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(write_all(read_only, {"x"}), EBADF);
  ::close(read_only);
}

// A write that a signal interrupts after part of a piece went out goes on from the first byte
// not written: the pipe here is full, and nothing reads it until the signal has come.
TEST(WriteAll, GoesOnAfterAShortWrite) {
  auto interrupted = [] {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: the write returns what it wrote
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(2);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the reader never takes the signal
    std::string received;
    std::thread reader([&] {
      ::usleep(200000);
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
    });
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    struct itimerval timer = {};
    timer.it_value.tv_usec = 50000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    std::string large(300000, 'b');
    for (size_t i = 0; i < large.size(); i += 1000) large[i] = static_cast<char>('A' + i / 1000 % 26);
    int error = write_all(fds[1], {"a", large, "c"});
    ::close(fds[1]);
    reader.join();
    std::_Exit(error == 0 && received == "a" + large + "c" ? 0 : 1);
  };
  EXPECT_EXIT(interrupted(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tulo
