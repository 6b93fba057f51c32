/*
 * Wraps a handler so that a line is logged before and after it. The Logger lives on this call's
 * stack and is lent to the context while the inner handlers run, so that they can add timings for
 * the closing line.
 */
#include "actions/ctx/request_log.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "reverb/request_logger.h"

namespace actions::ctx {

Handler RequestLogger(Handler next) {
  return [next = std::move(next)](Context& c) -> base::Error {
    web::Request& req = c.Request();
    web::Response& res = c.Response();
    reverb::Logger lg(c.Logger());
    c.SetRequestLog(&lg);
    // Sends the output to a string nobody reads. This must precede the first Print, and it
    // silences what the handler logs as well.
    if (reverb::MatchAssetsPath(req.path)) c.Logger().SetOutput(std::make_shared<std::string>());
    auto start = std::chrono::system_clock::now();
    // The wall clock gives the time shown; the steady clock measures the duration, so a clock
    // adjustment during the request cannot distort it.
    auto mono = std::chrono::steady_clock::now();
    lg.Print(fmt::format("Started {} \"{}\" for {} {}", reverb::EscapeControl(req.method), reverb::path(req),
                         reverb::remoteAddr(req), reverb::FormatLogTime(start)));
    base::Error err = next(c);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mono).count();
    lg.AddExtras(fmt::format("Size: {}", reverb::FormatSize(res.Size())));
    if (std::string d = lg.DurationsText(); !d.empty()) lg.AddExtras(std::move(d));
    lg.Print(fmt::format("Completed {} in {}{}", reverb::code(res.Status()), reverb::FormatLogDuration(elapsed),
                         lg.ExtrasText()));
    // The Logger ends with this call, so the context must not keep its address.
    c.SetRequestLog(nullptr);
    return err;
  };
}

}  // namespace actions::ctx
