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
    // The lines were escaped as they were written (Logger): they go out as
    // they are, the console's own separators in them included, in one write.
    Logger(stdout).WriteLines(*mark->log);
    return false;
  };
}

}  // namespace web
