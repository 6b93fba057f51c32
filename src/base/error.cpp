/*
 * Implements error handles as shared pointers to immutable representations, each of which may hold
 * the error it wraps. Status lookup and identity tests follow that chain from the outermost layer
 * inwards until a match or a layer without a cause.
 */
#include "base/error.h"

namespace base {
namespace {

class TextRep : public ErrorRep {
 public:
  TextRep(std::string text, int status, Error cause)
      : text_(std::move(text)), status_(status), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  int HttpStatus() const override { return status_; }
  // An empty cause becomes nullptr, which is how the chain walks recognise the last layer.
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  int status_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<TextRep>(std::move(text), 0, Error()));
}

Error Error::Http(int status, std::string text) {
  return Error(std::make_shared<TextRep>(std::move(text), status, Error()));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.Text();
  // Status 0 makes HttpStatus look further down, so a wrapped 415 still answers 415.
  return Error(std::make_shared<TextRep>(std::move(text), 0, cause));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<TextRep>(std::move(text), 0, cause));
}

Error Error::From(std::shared_ptr<const ErrorRep> rep) { return Error(std::move(rep)); }

std::string Error::Text() const { return rep_ ? rep_->Text() : std::string(); }

int Error::HttpStatus() const {
  for (const ErrorRep* r = rep_.get(); r != nullptr;) {
    if (int s = r->HttpStatus(); s != 0) return s;
    const Error* c = r->Cause();
    // Raw pointers suffice, as each layer owns the next and this handle owns the first.
    r = c ? c->rep_.get() : nullptr;
  }
  return 0;
}

Error Error::Unwrap() const {
  if (!rep_) return Error();
  const Error* c = rep_->Cause();
  return c ? *c : Error();
}

bool Error::Is(const Error& target) const {
  // The empty target needs its own answer, because the loop below never compares an empty handle.
  if (!target) return !rep_;
  for (const Error* e = this; e != nullptr && e->rep_;) {
    if (e->rep_ == target.rep_) return true;
    e = e->rep_->Cause();
  }
  return false;
}

Error FromException(const std::exception& e) { return Error::New(e.what()); }

Error FromCurrentException() {
  try {
    // Rethrows the active exception to find its type; with none active this ends the program
    // through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return FromException(e);
  } catch (...) {
    return Error::New("unknown exception");
  }
}

}  // namespace base
