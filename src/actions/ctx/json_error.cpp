/*
 * Builds errors that carry a ready-made JSON body beside their status, and finds that body again
 * later. The concrete error type is private to this source, so other code can reach the body only
 * through JSONErrorBody.
 */
#include "actions/ctx/json_error.h"

#include <memory>
#include <utility>

#include "validate/errors.h"

namespace actions::ctx {
namespace {

class JSONErrorRep final : public base::ErrorRep {
 public:
  JSONErrorRep(int status, std::string body, base::Error cause)
      : status_(status), body_(std::move(body)), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_ ? cause_.Text() : body_; }
  int HttpStatus() const override { return status_; }
  // Without a cause this gives nullptr, not a pointer to an error that holds nothing.
  const base::Error* Cause() const override { return cause_ ? &cause_ : nullptr; }
  const std::string& Body() const { return body_; }

 private:
  int status_;
  std::string body_;
  base::Error cause_;
};

}  // namespace

base::Error JSONError(int status, std::string body, base::Error cause) {
  return base::Error::From(std::make_shared<const JSONErrorRep>(status, std::move(body), std::move(cause)));
}

base::Error ValidationFailed(int status, const validate::Errors& errs) { return JSONError(status, errs.String()); }

const std::string* JSONErrorBody(const base::Error& err) {
  const auto* rep = err.As<JSONErrorRep>();
  // The pointer leads into the error's own representation, so it must not be used once the error
  // is gone.
  return rep ? &rep->Body() : nullptr;
}

}  // namespace actions::ctx
