#include "actions/ctx/read_only.h"

#include <string>

#include "actions/ctx/context.h"

namespace actions::ctx {

namespace {

// The data key of a request marked by PassesRequestOn.
constexpr std::string_view kPassesRequestOn = "_passes_request_on";

}  // namespace

void PassesRequestOn(Context& c) { c.Set(std::string(kPassesRequestOn), true); }

bool OnlyReads(Context& c) {
  const std::string& method = c.Request().method;
  return (method == "GET" || method == "HEAD") && !c.Data.contains(kPassesRequestOn);
}

}  // namespace actions::ctx
