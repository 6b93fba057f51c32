// The one place where a handler's error becomes a response.
//
// Handlers and middleware return their errors; ErrorHandler runs the rest of
// the chain and answers an error. A JSONError (json_error.h) is answered with
// its status and body as they are. Any other is answered in the request's
// form (Context::WantsJSON): {"error": text} for a request whose Content-Type
// is exactly "application/json", else a page. Status, text and page come from
// one table of the errors that are not plain HTTP errors (error_handler.cpp:
// the store's no-row error 404 "Not Found", a commit the store server did
// not confirm 504 kStoreCommitUnconfirmed (in either form), a transaction
// the store ended in a conflict with another one that was not run again
// (any more) 503 kStoreConflict with "Retry-After: 1" (in either form),
// another store failure "Internal Server Error", a call to a cluster that waited out its time for a place among
// the cluster's calls 504 kClusterBusyTimedOut, one that ran out of time otherwise 504 (in either form)
// kClusterTimedOut when the request sent a cluster something that may change it (an exchange whose
// method is not GET or HEAD, http/client/change_watch.h), else kClusterReadTimedOut, any other
// failed exchange with a cluster
// kClusterExchangeFailed, as is a node's failure status where the console
// asked for what it holds (dravenite::meta::ErrFailedReply), a node's reply
// the console could not decode kClusterReplyUnreadable, a cluster
// the registry lacks its missing-cluster page, ErrNoClusters the
// not-registered page (412), ErrInvitationGone 404 with its own page,
// ErrBareServerError a bare 500,
// ErrBareUnauthorized a 401 with an empty text body); an HTTP error answers its own status with
// its text or status page ("404", "405", ...); anything else 500. A status
// without a page of its own gets the page "error" in the layout, and a page
// says what failed (a table row's text, an HTTP error's own) and offers the
// ways back. The error ends there.
//
// Errors whose text would show the console's insides are answered in plain
// words (see PublicErrorText). A text a client reads, which may quote what
// the request sent, is cut as a log line cuts it (ShownErrorText; a JSON
// answer's by web::ErrorJSON). Every failure, refusals of the client's
// request (4xx) included, is logged once at error level: here, with the
// route's handler, the request, the status answered and the error's text
// (cut to what the log line leaves room for), unless it was logged on its
// way out (Context::Error). A JSONError
// without a cause (a validation collection, a handler's own refusal text) is
// the handler's answer, not a failure, and is not logged.
//
// Thread safety: the table is constant; any thread may answer its requests.
#pragma once

#include <string>
#include <string_view>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "web/request.h"

namespace actions::ctx {

Handler ErrorHandler(Handler next);

// A server error answered with the status alone, without a body (the meta
// proxy's failures); wrap it with the detail to log.
extern const base::Error ErrBareServerError;
// A refusal answered with 401 and an empty text/plain body (a rebalance that
// the meta nodes do not permit the signed-in user).
extern const base::Error ErrBareUnauthorized;
// An invitation link that names no pending invitation (used, expired or
// never issued): 404 "Not Found" as JSON, else the page that says so and
// what to do instead. Wrap it with the look-up's error to log.
extern const base::Error ErrInvitationGone;

// The text an error may show a client. An error that carries an HTTP status
// was made for the client and shows its own text; the errors below would show
// the console's insides (a library's message, a query, a peer's TLS failure)
// and say what happened in plain words instead, their detail going to the
// log: a missing record "Not Found", an unconfirmed commit
// kStoreCommitUnconfirmed, a store conflict kStoreConflict, another store
// failure "Internal Server Error",
// a call that waited out its time for a place among the cluster's calls
// kClusterBusyTimedOut, another call to a cluster that ran out of time
// kClusterTimedOut, another failed
// exchange with a cluster or a node's failure status where the console
// asked for what it holds kClusterExchangeFailed, a node's reply the
// console could not decode kClusterReplyUnreadable. Other errors show
// their own text.
std::string PublicErrorText(const base::Error& err);
// The text `err` shows the client of the request `c`, as the error handler
// answers it: a call that ran out of time is said as kClusterReadTimedOut
// unless the request sent a cluster something that may change it.
std::string PublicErrorText(const base::Error& err, Context& c);
// Whether the request sent a cluster something that may change it, as the
// error handler watches its exchanges (http/client/change_watch.h); true
// when it does not watch them.
bool ChangeSent(Context& c);
// The status of the JSON answer to `err`: its own, else that of its kind
// above (504 for a call that ran out of time), else 500.
int PublicErrorStatus(const base::Error& err);

// A node's reply that the console could not decode
// (dravenite::meta::ErrUnreadableReply).
inline constexpr std::string_view kClusterReplyUnreadable =
    "the cluster answered with something the console could not read";
inline constexpr std::string_view kClusterExchangeFailed =
    "The cluster could not be reached or gave no usable answer; the console's log has the details.";
// A change whose commit was sent to the store server but never confirmed
// (answered 504): it may have been stored.
inline constexpr std::string_view kStoreCommitUnconfirmed =
    "The console store did not confirm the change; it may have been saved, so check before trying again.";
// A transaction the store ended in a conflict with another one, after the
// runs again that the settings allow (answered 503): nothing of it was kept
// (or, of one that had handed the store back while it waited on a cluster,
// what it wrote before), and sent again a moment later it normally
// succeeds.
// A reply from a cluster, or what it decodes to, that found no room in the
// reply budget (answered 503).
inline constexpr std::string_view kReplyBudgetFull =
    "The console is reading as many replies from its clusters as it may at once (max-buffered-reply-bytes, and "
    "for clusters nobody has claimed max-unregistered-reply-bytes, in the [clusters] table); try again later.";
inline constexpr std::string_view kStoreConflict =
    "The console store ended this request in a conflict with other changes made at the same moment; try again.";
// A call to a cluster that ran out of time (answered 504) after the request
// sent the cluster a change: it may have reached the cluster, which may
// still carry it out.
inline constexpr std::string_view kClusterTimedOut =
    "The cluster did not answer in time; it may still carry out the request, so check its state before trying "
    "again.";
// A call to a cluster that ran out of time (answered 504) when nothing the
// request sent may have changed the cluster: its reads (GET and HEAD, those
// passed on by the data and meta proxies included), and whatever ran out of
// time before a change was sent (a permission check, the data proxy's check
// of its target).
inline constexpr std::string_view kClusterReadTimedOut =
    "The cluster did not answer in time; it may be down or too busy, so try again in a moment.";

// A call to a cluster that waited out its time limit for a place among the
// cluster's calls (answered 504): nothing was sent, and no node of the
// cluster was asked; the console's earlier calls to it hold every place.
inline constexpr std::string_view kClusterBusyTimedOut =
    "The cluster did not answer in time: the console's earlier calls to it are still waiting for their answers "
    "and hold every place for calls to it, so this request was not sent; try again in a moment.";

// `text`, which a client reads on a page, cut as a log line cuts it (at
// most base::LogBounds::line_bytes, as escaped there; base::CutShown).
std::string ShownErrorText(std::string_view text);

// The request as indented JSON text with credentials left out.
std::string RequestJSON(const web::Request& r);

}  // namespace actions::ctx
