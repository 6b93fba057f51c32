/*
 * Reads a sign-in's e-mail and password along one of two paths: an application/json body goes
 * through Bind to a binder that fills the caller's struct in place, anything else through the
 * request's form values.
 */
#include "actions/sign_in_body.h"

#include <nlohmann/json.hpp>

#include "actions/ctx/context.h"
#include "actions/ctx/json_binder.h"

namespace actions {

namespace {

// Binds a JSON sign-in; forms are read apart (see ReadSignIn).
class SignInBinder : public web::Binder {
 public:
  explicit SignInBinder(SignInBody& body) : body_(body) {}
  base::Error FromJSON(std::string_view json) override {
    nlohmann::json j;
    if (base::Error err = ctx::ParseJSONBody<SignInBody>(json, j)) return err;
    return ctx::CaptureJSON([&] {
      for (auto [key, into] : {std::pair{"email", &body_.email}, std::pair{"password", &body_.password}}) {
        auto it = j.find(key);
        // A missing key or a null leaves the field as the empty string it started as, so
        // {"email":null} reads like {}. A value of another type makes get_to throw, inside the
        // lambda given to CaptureJSON.
        if (it != j.end() && !it->is_null()) it->get_to(*into);
      }
    });
  }
  base::Error FromForm(const web::Values&) override { return web::ErrUnsupportedMediaType(); }

 private:
  SignInBody& body_;
};

}  // namespace

base::Result<SignInBody> ReadSignIn(ctx::Context& c) {
  SignInBody body;
  if (c.Request().MediaType() == "application/json") {
    SignInBinder binder(body);
    if (base::Error err = c.Bind(binder)) return base::Fail(err);
    return body;
  }
  auto form = c.Request().Form();
  if (!form) return base::Fail(form.error());
  body.email = std::string(form->Get("email"));
  body.password = std::string(form->Get("password"));
  return body;
}

}  // namespace actions
