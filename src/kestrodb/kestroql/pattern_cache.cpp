/*
 * Holds compiled patterns in a map guarded by a mutex, next to a ring of map iterators that
 * records insertion order for eviction. CompilePattern looks the text up, compiles on a miss
 * without holding the lock, then adds the result, so two threads may compile the same text at
 * once.
 */
#include "kestrodb/kestroql/pattern_cache.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestrodb/kestroql/ast.h"

namespace kestrodb::kestroql {
namespace {

// The kept patterns, by text (see the file comment).
class PatternCache {
 public:
  std::shared_ptr<const re2::RE2> Find(std::string_view pattern) {
    std::lock_guard lock(mu_);
    // A hit does not renew an entry's age; eviction goes by insertion alone.
    auto it = byText_.find(pattern);
    return it == byText_.end() ? nullptr : it->second;
  }

  void Add(std::string_view pattern, std::shared_ptr<const re2::RE2> re) {
    std::lock_guard lock(mu_);
    auto [it, added] = byText_.try_emplace(std::string(pattern), std::move(re));
    // Another thread added this text since the lookup. Its entry stays, and order_ must not list
    // it twice.
    if (!added) return;
    if (order_.size() < kCachedPatterns) {
      order_.push_back(it);
      return;
    }
    // Map iterators survive inserting and erasing other entries, so those in order_ stay valid.
    byText_.erase(order_[next_]);
    order_[next_] = it;
    next_ = (next_ + 1) % kCachedPatterns;
  }

 private:
  std::mutex mu_;
  using ByText = std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>>;
  ByText byText_;
  std::vector<ByText::iterator> order_;  // the entries of byText_; the oldest at next_ once full
  std::size_t next_ = 0;
};

PatternCache& cache() {
  static PatternCache* c = new PatternCache;  // kept until the process ends
  return *c;
}

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern) {
  if (pattern.size() > kMaxCachedPatternSize) return CompileRegex(pattern);
  if (std::shared_ptr<const re2::RE2> known = cache().Find(pattern)) return known;
  base::Result<std::shared_ptr<const re2::RE2>> re = CompileRegex(pattern);
  if (re) cache().Add(pattern, *re);
  return re;
}

}  // namespace kestrodb::kestroql
