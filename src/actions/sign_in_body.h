// What a sign-in posts to POST /auth: the e-mail address and the password,
// as form fields ("email", "password") or as a JSON object with those keys.
//
// Thread safety: reads the one request it is given.
#pragma once

#include <string>

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions {

struct SignInBody {
  std::string email;
  std::string password;
};

// The sign-in that the request's body carries. A JSON body ("application/json")
// is bound as the body binder binds one: it must be an object whose "email"
// and "password", where present, are texts without a NUL byte. Any other body
// is read as the request's form values (the query's among them). A body that
// cannot be read is the binder's or the form reader's error: the sign-in
// fails as with a wrong password, and what it holds is not looked at.
base::Result<SignInBody> ReadSignIn(ctx::Context& c);

}  // namespace actions
