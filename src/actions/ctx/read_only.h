// Whether a request only reads, for what its failures may say.
//
// A call to a cluster that ran out of time was perhaps received, and a
// change it asked for may still be made: the error handler says so
// (kClusterTimedOut). A request that only reads asked for no change, and
// its time-out is said as kClusterReadTimedOut. Only GET and HEAD read, and
// not when the handler passes the request on to the cluster as it is (the
// data and meta proxies, marked with PassesRequestOn): the cluster then
// decides what it does, and a GET there may carry a statement that changes
// something. Every other request counts as a change.
//
// Thread safety: both functions use the request's context, on its thread.
#pragma once

#include <string_view>

#include "actions/ctx/handler.h"

namespace actions::ctx {

// A call to a cluster that ran out of time, made for a request that only
// reads (answered 504).
inline constexpr std::string_view kClusterReadTimedOut =
    "The cluster did not answer in time; it may be down or too busy, so try again in a moment.";

// Marks the request as passed on to the cluster as it is: called by the
// proxies' handlers.
void PassesRequestOn(Context& c);

// Whether the request only reads: GET or HEAD, not marked by
// PassesRequestOn.
bool OnlyReads(Context& c);

}  // namespace actions::ctx
