#include "web/head.h"

#include <string_view>
#include <utility>

#include "web/logger.h"

namespace web {

namespace {
constexpr std::string_view kHeadKey = "web.head";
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
    // The lines were escaped as they were written.
    Logger out(stdout);
    std::string_view lines = *mark->log;
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      out.Print(lines.substr(0, end));
      lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    }
    return false;
  };
}

}  // namespace web
