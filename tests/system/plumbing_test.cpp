// The small system helpers: a descriptor closed exactly once by its last owner, a signal mask put
// back as it was, and a text written whole however the OS cuts the writes.
#include <zol_system/descriptor.hpp>
#include <zol_system/signals_blocked.hpp>
#include <zol_system/write_all.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

using zol_system::Descriptor;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// A moved-from descriptor that closed what it gave away would close a number that the process
// may already have handed to another file.
TEST(Descriptor, IsClosedOnceByItsLastOwner) {
  const int fd = open_null();
  {
    Descriptor last;
    {
      Descriptor first(fd);
      Descriptor second(std::move(first));
      last = std::move(second);
    }
    EXPECT_TRUE(is_open(fd));  // the two moved from went, and left it open
    EXPECT_EQ(last.get(), fd);

    const int other = open_null();
    Descriptor replaced(other);
    replaced = std::move(last);  // closes `other`, takes `fd`
    EXPECT_FALSE(is_open(other));
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, ReleasedStaysOpenAndClosedSaysWhy) {
  Descriptor held(open_null());
  const int fd = held.release();
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(is_open(fd));

  Descriptor again(fd);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(again.valid());
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(again.close(), 0);  // nothing held: nothing to close

  Descriptor stale(fd);  // a number closed behind its back
  EXPECT_EQ(stale.close(), EBADF);
  Descriptor failed(-1);  // a failed open
  EXPECT_FALSE(failed.valid());
}

bool blocked_here(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Each guard puts back the mask it found, so that an outer guard's signals stay blocked after an
// inner one goes; a thread started under a guard keeps the guard's mask.
TEST(SignalsBlocked, PutsBackTheMaskItFound) {
  ASSERT_FALSE(blocked_here(SIGHUP));
  ASSERT_FALSE(blocked_here(SIGUSR1));
  bool thread_saw = false;
  {
    const int outer_signals[] = {SIGHUP};
    const zol_system::SignalsBlocked outer(outer_signals);
    {
      const int inner_signals[] = {SIGHUP, SIGUSR1};
      const zol_system::SignalsBlocked inner(inner_signals);
      EXPECT_TRUE(blocked_here(SIGUSR1));
      std::thread([&] { thread_saw = blocked_here(SIGUSR1); }).join();
    }
    EXPECT_TRUE(blocked_here(SIGHUP));
    EXPECT_FALSE(blocked_here(SIGUSR1));
  }
  EXPECT_FALSE(blocked_here(SIGHUP));
  EXPECT_TRUE(thread_saw);
}

extern "C" void take_signal(int /*signal*/) {}

// More than a pipe holds, read by another thread that now and then interrupts the writer with a
// signal whose handler does not restart calls: the writes are cut short or fail with EINTR, and
// the text arrives whole and in order all the same; `after` sees each step up to the whole.
TEST(WriteAll, WritesAllOfATextThroughCutAndInterruptedWrites) {
  struct sigaction action {};
  action.sa_handler = &take_signal;  // no SA_RESTART
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string text(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>(i % 251);
  }
  std::string received;
  const pthread_t writer = pthread_self();
  std::thread reader([&] {
    char block[4096];
    std::size_t reads = 0;
    for (ssize_t got = 0; (got = ::read(ends[0], block, sizeof block)) > 0;) {
      received.append(block, static_cast<std::size_t>(got));
      if (++reads % 8 == 0 && received.size() < text.size()) {
        pthread_kill(writer, SIGUSR1);
      }
    }
  });
  std::size_t writes = 0;
  std::vector<std::size_t> done;
  const int error = zol_system::write_all(
      ends[1], text, [&] { ++writes; }, [&](std::size_t out) { done.push_back(out); });
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(received, text);
  EXPECT_GT(writes, 1U);  // the signals did cut the writes
  EXPECT_EQ(done.size(), writes);
  EXPECT_EQ(done.back(), text.size());
}

TEST(WriteAll, GivesTheReasonOfAFailedWrite) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // no reader
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(zol_system::write_all(ends[1], "lost"), EPIPE);
  std::signal(SIGPIPE, previous);
  ::close(ends[1]);
  EXPECT_EQ(zol_system::write_all(ends[1], "closed"), EBADF);
  EXPECT_EQ(zol_system::write_all(ends[1], ""), 0);  // nothing to write, nothing tried
}

}  // namespace
