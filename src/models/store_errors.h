// The fixed errors of the console store, for callers to test with
// err.Is(...): a query that found no row, and the store's own failures with
// the constraint violations among them (recognised per dialect, see
// internal::StoreError).
//
// Thread safety: constant values, readable from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "validate/errors.h"

namespace models {

// The fixed error value a one-row query returns when no row matches.
extern const base::Error kErrNoRows;
// Constraint violations, recognised per dialect: store errors unwrap to these
// (test with err.Is(...)). A unique violation is also a constraint violation
// only in the sense of its name; it unwraps to kErrUniqueViolation alone.
extern const base::Error kErrUniqueViolation;
extern const base::Error kErrConstraintViolation;
// Every failure the store itself reports (statements, connecting, beginning
// and ending transactions, the two violations above) unwraps to this value,
// so that callers can tell the store's own failures, whose texts may name
// tables and files, from the rest. kErrNoRows is not one of them.
extern const base::Error kErrStore;
// A commit that was sent to a store server whose answer never came (the
// call ran out of time, or the connection was lost on the way): the change
// may have been stored. A store failure like the others (kErrStore), but
// not one that leaves the store as it was.
extern const base::Error kErrCommitUnconfirmed;

// A unique index's refusal of a write as the validation message of the
// uniqueness check it backs: "<label> has already been taken." under the
// label's key. A write that passed the check and then lost the race to
// another writer of the same value is thus answered like one that came
// second. Empty for any other error.
validate::Errors TakenErrors(const base::Error& err, std::string_view label);

}  // namespace models
