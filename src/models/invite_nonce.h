// Taking an invitation or reset link's nonce for the request that uses it.
//
// A link works once. Reading the user by the nonce (UserByInviteNonce) and
// writing the new password later are two statements, between which another
// request that posts the same link at the same moment may read the user
// too: both would set their password and both be told "done". Taking the
// nonce first, with one statement that clears it only while the row still
// holds it, leaves the link to one of them: the others' statements wait for
// that one's transaction and then match nothing.
//
// Called by every page that consumes a link (the activation and the
// password reset), inside the request's store transaction, before it acts
// on the link. Thread safety: as the transaction it is given.
#pragma once

#include "base/error.h"
#include "models/tx.h"
#include "models/user.h"

namespace models {

// Clears the nonce by which `u` was found (UserByInviteNonce, which leaves
// it in u.InviteNonce) for the transaction `tx`, unless another transaction
// took it first: kErrNoRows then (no row holds it any more), as for a
// used link. A rollback of `tx` gives the nonce back.
base::Error TakeInviteNonce(Tx& tx, const User& u);

}  // namespace models
