#include "base/log_write.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
