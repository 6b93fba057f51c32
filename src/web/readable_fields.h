// The fields of a request's form that can be read when the form as a whole
// cannot: Request::Form refuses a form with a bad escape, a malformed
// multipart part, a NUL byte or bytes that are not UTF-8 in any field, and
// the method override still has to find "_method" in such a form, so that
// the request is answered as the method it names answers that field.
//
// Thread safety: plain functions over one request, on its thread.
#pragma once

#include <string>
#include <string_view>

#include "web/request.h"
#include "web/url.h"

namespace web {

// The pairs of "a=1&b=x+y" that can be read: a pair with a bad escape is
// left out (ParseQuery refuses the whole text instead). In url.cpp.
Values ReadablePairs(std::string_view query);

// The first value of `name` among the fields of Form() that can be read,
// also when another cannot (Form() is then an error): the query's fields,
// then the body's, each that holds no bad escape, the parts of a multipart
// body before a malformed one, and none whose name or value RefusedText
// refuses. In request.cpp.
std::string ReadableFormValue(Request& req, std::string_view name);

}  // namespace web
