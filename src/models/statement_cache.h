// The statements prepared on one store session, kept for reuse by their SQL
// text and the kinds of values they bind, so that a statement the console
// runs on every request is compiled once per session. At most
// internal::kPreparedPerSession are kept; the least recently used goes first.
// It belongs to its session: dropped with it, and before it reconnects (a
// statement does not outlive the server connection it was prepared on).
//
// Private to the store layer (it sees SOCI's headers).
//
// Thread safety: used only by the transaction that holds the session.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <soci/soci.h>

namespace models::internal {

// A value bound to a prepared statement. The statement keeps the address of
// the field it was bound to, so these never move while it lives.
struct Param {
  long long i = 0;
  std::string s;
  soci::indicator ind = soci::i_ok;
};

// One statement prepared on a session, with the storage its values and
// columns are bound to; the statement is declared last so that it ends
// before the storage it points at.
struct Prepared {
  explicit Prepared(soci::session& sql) : st(sql) {}
  std::vector<Param> params;
  std::vector<std::string> cols;
  std::vector<soci::indicator> inds;
  long long ret = 0;
  soci::statement st;
};

class StatementCache {
 public:
  // The statement kept under `key` (now the most recently used); null when
  // none is.
  Prepared* Find(const std::string& key);
  // Keeps `p` under `key` (replacing what was kept there), dropping the
  // least recently used when full; returns it.
  Prepared* Put(std::string key, std::unique_ptr<Prepared> p);
  // Drops the statement kept under `key`, if any.
  void Drop(const std::string& key);
  // Drops every statement.
  void Clear();

 private:
  using Entry = std::pair<std::string, std::unique_ptr<Prepared>>;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace models::internal
