/*
 * Joins the cookie store to one request: Get opens the state through the process-wide store, the
 * accessors work directly on that shared state, and Save hands it back. The accessors need a
 * session for which valid() holds.
 */
#include "reverb/sess/session.h"

namespace reverb::sess {

// The pointer leads into the table, so deleting the key ends its life.
const Value* Session::Get(std::string_view key) const {
  auto it = state_->values.find(key);
  return it == state_->values.end() ? nullptr : &it->second;
}

void Session::Set(std::string key, Value v) { state_->values[std::move(key)] = std::move(v); }

void Session::Delete(std::string_view key) {
  auto it = state_->values.find(key);
  if (it != state_->values.end()) state_->values.erase(it);
}

base::Error Session::Save() {
  if (!state_ || w_ == nullptr) return base::Error::New("sessions: no session to save");
  return Store().Save(*w_, *state_);
}

Session Get(web::Request& req, web::ResponseWriter& w) {
  return Session(Store().Get(req, SessionName), &req, &w);
}

Session GetFromCtx(web::Context& c) { return Get(c.Request(), c.Response().Writer()); }

}  // namespace reverb::sess
