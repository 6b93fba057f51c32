/*
 * A request's waiting work and its two commit marks live on the Context as a queue and two flags,
 * written during handling and read when the transaction ends.
 */
#include "actions/ctx/after_commit.h"

#include <utility>

namespace actions::ctx {

void AfterCommit(Context& c, std::function<void()> work) { c.AfterCommitWork().push_back(std::move(work)); }

std::vector<std::function<void()>> TakeAfterCommit(Context& c) {
  std::vector<std::function<void()>> out;
  // Swapping empties the request's queue, so no work is handed out twice.
  out.swap(c.AfterCommitWork());
  return out;
}

void KeepOnRefusal(Context& c) { c.keep_on_refusal = true; }

bool KeepsOnRefusal(Context& c) { return c.keep_on_refusal; }

void ActedOutsideStore(Context& c) { c.acted_outside_store = true; }

bool HasActedOutsideStore(Context& c) { return c.acted_outside_store; }

}  // namespace actions::ctx
