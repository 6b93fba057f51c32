/*
 * Clears a user's invitation nonce with one conditional UPDATE, and reads from the number of rows
 * changed whether this transaction was the one to take it.
 */
#include "models/invite_nonce.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/mapper.h"
#include "models/store_errors.h"
#include "models/where.h"

namespace models {

base::Error TakeInviteNonce(Tx& tx, const User& u) {
  if (!IsIssuedNonce(u.InviteNonce)) return kErrNoRows;
  auto table = mapper_internal::Table(tx.dialect(), User::TableName());
  if (!table) return table.error();
  // The ID comes first because its placeholder stands before the nonce condition in the statement.
  std::vector<Value> args{u.ID};
  const std::string holds = ExactlyEquals(tx.dialect(), "invite_nonce", u.InviteNonce, args);
  if (base::Error err =
          tx.Exec(fmt::format("UPDATE {} SET invite_nonce = '' WHERE id = ? AND {}", *table, holds), args))
    return err;
  return tx.RowsAffected() == 1 ? base::Error() : kErrNoRows;
}

}  // namespace models
