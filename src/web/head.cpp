#include "web/head.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

namespace web {

namespace {
constexpr std::string_view kHeadKey = "web.head";

void WriteAll(std::string_view data) {
  std::fflush(stdout);
  const int fd = ::fileno(stdout);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

HeadMark* HeadMarkOf(const Request& req) {
  auto it = req.values.find(kHeadKey);
  return it == req.values.end() ? nullptr : static_cast<HeadMark*>(it->second.get());
}

std::shared_ptr<HeadMark> MarkHead(Request& req) {
  auto mark = std::make_shared<HeadMark>();
  req.values[std::string(kHeadKey)] = mark;
  return mark;
}

HeadCheck JudgeHeads(HttpHandler serve) {
  return [serve = std::move(serve)](Request& head, ResponseWriter& w) {
    std::shared_ptr<HeadMark> mark = MarkHead(head);
    serve(head, w);
    if (mark->passed) return true;
    // The lines were escaped as they were written (Logger): they go out as
    // they are, the console's own separators in them included, in one write.
    WriteAll(*mark->log);
    return false;
  };
}

}  // namespace web
