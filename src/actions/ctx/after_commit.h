// Work that waits for the request's store changes to be committed.
//
// A handler that tells a cluster about a change it made in the console store
// (a new user, a new password) hands that work to AfterCommit instead of
// starting it at once: the store-transaction middleware (MW_Transaction)
// runs it once the request's transaction has been committed, in the order
// given, and drops it when the transaction is rolled back (an error, or a
// refusal answered with a status of 400 or more). So a cluster never hears
// of a change that the console did not keep.
//
// KeepOnRefusal marks a request whose refusal must still commit what it
// wrote (a record of the refused attempt, say).
//
// ActedOutsideStore marks a request that, before its commit, did something
// outside the store that cannot be taken back (a mail handed to the mailer).
// A request that the store ends in a conflict is normally run again from its
// start (MW_Transaction); a marked one, like one that suspended its
// transaction (ReleaseStore) to wait on a cluster, is not, as that would
// repeat what it did.
//
// Thread safety: belongs to the request's thread; the work runs on it, after
// the handler, and should hand anything slow to a thread of its own.
#pragma once

#include <functional>
#include <vector>

#include "actions/ctx/context.h"

namespace actions::ctx {

void AfterCommit(Context& c, std::function<void()> work);

// The work handed in so far, removed from the request.
std::vector<std::function<void()>> TakeAfterCommit(Context& c);

// A refusal (status 400 or more) of this request commits what it wrote.
void KeepOnRefusal(Context& c);
bool KeepsOnRefusal(Context& c);

void ActedOutsideStore(Context& c);
bool HasActedOutsideStore(Context& c);

}  // namespace actions::ctx
