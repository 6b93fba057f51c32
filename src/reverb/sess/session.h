// The request's session.
//
// `Session` wraps the session that the store opened for one request together
// with that request and the server's response writer, where Save adds the
// cookie. Save must run before the response body is written.
//
// Thread safety: belongs to the request's thread.
#pragma once

#include <memory>
#include <string_view>

#include "reverb/sess/store.h"
#include "web/context.h"

namespace reverb::sess {

class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<SessionState> state, web::Request* req, web::ResponseWriter* w)
      : state_(std::move(state)), req_(req), w_(w) {}

  // The values table.
  Values& values() { return state_->values; }
  const Value* Get(std::string_view key) const;
  void Set(std::string key, Value v);
  void Delete(std::string_view key);
  // Signs the values and adds the cookie "_reverb_session" to the response.
  base::Error Save();

  bool valid() const { return state_ != nullptr; }
  const std::shared_ptr<SessionState>& state() const { return state_; }

 private:
  std::shared_ptr<SessionState> state_;
  web::Request* req_ = nullptr;
  web::ResponseWriter* w_ = nullptr;
};

// The session "_reverb_session" of the request.
Session Get(web::Request& req, web::ResponseWriter& w);
// The same for the server request and writer beneath a router context.
Session GetFromCtx(web::Context& c);

}  // namespace reverb::sess
