#include "actions/ctx/handler.h"

#include <typeinfo>
#include <utility>

#include "actions/ctx/context.h"
#include "http/client/decode_room.h"
#include "reverb/sess/session.h"

namespace actions::ctx {
namespace {

const base::Error kErrNoConsoleContext = base::Error::New("the request has no console context");

// The console context behind a router's context, or nullptr: only Console
// makes one, and the router passes it on to the route.
Context* Of(web::Context& c) {
  if (typeid(c) != typeid(Context)) return nullptr;
  return static_cast<Context*>(&c);
}

}  // namespace

web::MiddlewareFunc Console(std::vector<Middleware> chain) {
  return [chain = std::move(chain)](web::Handler next) -> web::Handler {
    Handler h = [next = std::move(next)](Context& c) { return next(c); };
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
    return [h = std::move(h)](web::Context& c) -> base::Error {
      // What the request's calls to its clusters decode to keeps its room
      // in the reply budget until the request is answered.
      http::client::RecordsKeeper records;
      Context cc(c);
      return h(cc);
    };
  };
}

web::Handler Handle(Handler h) {
  return [h = std::move(h)](web::Context& c) -> base::Error {
    Context* cc = Of(c);
    if (cc == nullptr) return kErrNoConsoleContext;
    return h(*cc);
  };
}

web::MiddlewareFunc Wrap(Middleware mw) {
  return [mw = std::move(mw)](web::Handler next) -> web::Handler {
    return Handle(mw([next = std::move(next)](Context& c) { return next(c); }));
  };
}

std::vector<web::MiddlewareFunc> WrapAll(std::vector<Middleware> mws) {
  std::vector<web::MiddlewareFunc> out;
  out.reserve(mws.size());
  for (auto& mw : mws) out.push_back(Wrap(std::move(mw)));
  return out;
}

Handler ClearContext(Handler next) {
  return [next = std::move(next)](Context& c) -> base::Error {
    struct Clear {
      web::Request& r;
      ~Clear() { reverb::sess::Clear(r); }
    } clear{c.Request()};
    return next(c);
  };
}

}  // namespace actions::ctx
