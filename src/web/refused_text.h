// Text that no field of the console's may hold, refused (400) wherever a
// request's text comes in: its path, its query and its form. A NUL byte
// (ErrNULByte, url.h), which the store servers and C libraries would cut the
// text short at, and bytes that are not UTF-8 (ErrNotUTF8), which the store
// servers refuse (PostgreSQL's UTF8 databases, MariaDB's utf8mb4 columns).
// JSON bodies are held to the same rule when they are read
// (actions/ctx/json_binder.h).
//
// Thread safety: pure functions and fixed values.
#pragma once

#include <string_view>

#include "base/error.h"
#include "web/url.h"

namespace web {

// 400: a request's path, query or form holds bytes that are not UTF-8 (such
// as "%FF").
const base::Error& ErrNotUTF8();

// ErrNULByte for text holding a NUL byte, ErrNotUTF8 for text that is not
// UTF-8; none for any other text.
base::Error RefusedText(std::string_view s);
// RefusedText of every name and value of `v`, the first refusal found.
base::Error RefusedText(const Values& v);
// Whether `err` is one of the refusals of RefusedText.
bool IsRefusedText(const base::Error& err);

}  // namespace web
