#include "base/log_write.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_test_util.h"

namespace base {
namespace {

// Lines longer than the pipe writes atomically, from many threads at once
// and through two descriptors of one pipe (as standard output and error sent
// to one place), arrive whole, each on its own.
TEST(LogWrite, ConcurrentLongLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int second = ::dup(fds[1]);
  ASSERT_GE(second, 0);
  constexpr int kThreads = 8, kLines = 50;
  constexpr std::size_t kLineBytes = 8000;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      const std::string line = std::string(kLineBytes, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; i++) WriteLogLines(t % 2 ? second : fds[1], line);
    });
  }
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  ::close(second);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), kThreads * kLines * (kLineBytes + 1));
  for (std::size_t at = 0; at < got.size(); at += kLineBytes + 1) {
    const std::string_view line(got.data() + at, kLineBytes + 1);
    ASSERT_EQ(line.back(), '\n') << at;
    ASSERT_EQ(line.find_first_not_of(line.front()), kLineBytes) << at;
  }
}

// A reader that stops taking one output holds up only the lines written
// there: with a writer stuck on each of more pipes than any table of shared
// locks would have, every pipe still fills.
TEST(LogWrite, AStalledOutputHoldsUpOnlyItsOwnWriters) {
  constexpr int kPipes = 40;
  std::vector<std::array<int, 2>> pipes(kPipes);
  for (auto& p : pipes) {
    ASSERT_EQ(::pipe(p.data()), 0);
  }
  std::vector<std::thread> writers;
  for (auto& p : pipes) {
    const int size = ::fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(size, 0);
    writers.emplace_back([fd = p[1], size] { WriteLogLines(fd, std::string(static_cast<std::size_t>(size) * 2, 'x')); });
  }
  const bool all_full = testing::Eventually([&] {
    for (auto& p : pipes) {
      int queued = 0;
      if (::ioctl(p[0], FIONREAD, &queued) != 0 || queued < ::fcntl(p[1], F_GETPIPE_SZ)) return false;
    }
    return true;
  });
  // Whatever came of it, every reader now drains its pipe so that the
  // writers end.
  std::vector<std::thread> readers;
  for (auto& p : pipes) {
    readers.emplace_back([fd = p[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  for (auto& w : writers) w.join();
  for (auto& p : pipes) ::close(p[1]);
  for (auto& r : readers) r.join();
  for (auto& p : pipes) ::close(p[0]);
  EXPECT_TRUE(all_full);
}

}  // namespace
}  // namespace base
