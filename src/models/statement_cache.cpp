/*
 * A least-recently-used map: the list owns the keys and statements in order of use, and the index
 * finds list positions by views into those keys.
 */
#include "models/statement_cache.h"

#include "models/store_internal.h"

namespace models::internal {

Prepared* StatementCache::Find(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Relinks the node without moving it, so the index's iterator and key view stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second.get();
}

Prepared* StatementCache::Put(std::string key, std::unique_ptr<Prepared> p) {
  Drop(key);
  while (order_.size() >= kPreparedPerSession) {
    // Unindexed first, because the index key views the string that pop_back frees.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::move(key), std::move(p));
  index_.emplace(order_.front().first, order_.begin());
  return order_.front().second.get();
}

void StatementCache::Drop(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  auto pos = it->second;
  index_.erase(it);
  order_.erase(pos);
}

void StatementCache::Clear() {
  index_.clear();
  order_.clear();
}

}  // namespace models::internal
