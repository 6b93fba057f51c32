// An error answered with a JSON body of its own.
//
// Most errors are answered by the error handler in the request's form, with
// {"error": text} or a page. A few routes answer a refusal with a body of
// their own whatever the request's Content-Type: the validation collection of
// a form ({"errors": {...}}), or {"error": text} on a route whose client reads
// every answer as JSON (the browser client's database creation, posted as a
// form). Their handlers return a JSONError and the error handler answers its
// status with its body, as "application/json".
//
// The error carries the status as its HTTP status. A cause, when given, is
// what the error unwraps to and what its text says (so a 500 is logged with
// the detail the body leaves out); without one the text is the body.
//
// Thread safety: immutable once created; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace validate {
class Errors;
}

namespace actions::ctx {

base::Error JSONError(int status, std::string body, base::Error cause = {});

// `status` with the validation collection of `errs` ({"errors": {...}}).
base::Error ValidationFailed(int status, const validate::Errors& errs);

// The JSON body of `err` when it is (or wraps) a JSONError, else nullptr.
const std::string* JSONErrorBody(const base::Error& err);

}  // namespace actions::ctx
