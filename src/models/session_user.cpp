/*
 * Reads a user and the signed-out state of a session with one SELECT, the state being a subquery
 * count placed after the user's columns. The statement is assembled from the mapper's column list
 * and table names, and the row is split again afterwards: the count is taken off the end, the rest
 * fills the user.
 */
#include "models/session_user.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/mapper.h"
#include "models/where.h"

namespace models {

base::Result<SessionUser> FindSessionUser(Tx& tx, const Value& id, std::string_view session_id) {
  const Dialect d = tx.dialect();
  auto list = mapper_internal::SelectList(d, mapper_internal::Columns<User>());
  if (!list) return base::Fail(list.error());
  auto users = mapper_internal::Table(d, User::TableName());
  if (!users) return base::Fail(users.error());
  auto ended = mapper_internal::Table(d, "ended_sessions");
  if (!ended) return base::Fail(ended.error());
  // The count is read back as text like every column; ended_sessions is
  // unique on session_id, so it is 0 or 1.
  std::vector<Value> args;
  // The subquery stands before WHERE id = ? in the text, so its arguments must enter args before
  // the id.
  const std::string ended_here = ExactlyEquals(d, "session_id", session_id, args);
  args.push_back(id);
  const std::string sql =
      fmt::format("SELECT {}, (SELECT COUNT(*) FROM {} WHERE {}) FROM {} WHERE id = ? ORDER BY id LIMIT 1",
                  *list, *ended, ended_here, *users);
  const std::size_t columns = User::Fields().size() + 3;
  auto rows = tx.Query(sql, args, columns + 1);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(kErrNoRows);
  Row& row = rows->front();
  auto count = CellInt(row.back());
  if (!count) return base::Fail(count.error());
  // Fill gets the row with the user's columns alone, so the count has to go first.
  row.pop_back();
  SessionUser out;
  if (base::Error err = mapper_internal::Fill(out.user, row)) return base::Fail(err);
  out.session_ended = *count > 0;
  return out;
}

}  // namespace models
