// The one place where a handler's error becomes a response.
//
// ErrorHandler runs the rest of the chain; when it returns an error, a
// request whose Content-Type is exactly "application/json" gets
// {"error": text} with 404 for the store's no-row error, the carried status
// for an HTTP error and 500 otherwise; any other request gets the HTML page
// of the error-page table, else the status page of an HTTP error ("404",
// "405", ...), else "500". The error ends there.
//
// Errors whose text would show the console's insides are answered in plain
// words (see PublicErrorText): a failure of the store itself
// (models::kErrStore) reads "Internal Server Error", since its own text names
// tables, files and columns. It is logged, here when it was not on its way.
//
// Thread safety: the table is filled at start-up and only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "web/request.h"

namespace actions::ctx {

class Context;

using ErrorFunc = std::function<void(const base::Error&, Context&)>;
// Error values (matched by identity, also through wrapping) and their pages.
using ErrorTable = std::vector<std::pair<base::Error, ErrorFunc>>;

ErrorTable& HTMLErrors();

// A page function that renders `page` with `status` (for entries such as
// ErrNoClusters -> "clusters/not_registered", 412).
ErrorFunc RenderWithStatus(int status, std::string page);

Handler ErrorHandler(Handler next);

// The text an error may show a client. An error that carries an HTTP status
// was made for the client and shows its own text; the errors below would show
// the console's insides (a library's message, a query, a peer's TLS failure)
// and say what happened in plain words instead, their detail going to the
// log: a missing record "Not Found", a store failure "Internal Server Error",
// a failed exchange with a cluster kClusterExchangeFailed. Other errors show
// their own text.
std::string PublicErrorText(const base::Error& err);

inline constexpr std::string_view kClusterExchangeFailed =
    "The cluster could not be reached or gave no usable answer; the console's log has the details.";

// The request as indented JSON text with credentials left out.
std::string RequestJSON(const web::Request& r);

}  // namespace actions::ctx
