#include "actions/ctx/after_commit.h"

#include <memory>
#include <utility>

namespace actions::ctx {

namespace {

constexpr char kAfterCommitKey[] = "after_commit";
constexpr char kKeepOnRefusalKey[] = "keep_on_refusal";

using Work = std::vector<std::function<void()>>;
using WorkPtr = std::shared_ptr<Work>;

}  // namespace

void AfterCommit(web::Context& c, std::function<void()> work) {
  if (const WorkPtr* list = c.GetAs<WorkPtr>(kAfterCommitKey); list != nullptr && *list) {
    (*list)->push_back(std::move(work));
    return;
  }
  auto list = std::make_shared<Work>();
  list->push_back(std::move(work));
  c.Set(kAfterCommitKey, std::move(list));
}

std::vector<std::function<void()>> TakeAfterCommit(web::Context& c) {
  Work out;
  if (const WorkPtr* list = c.GetAs<WorkPtr>(kAfterCommitKey); list != nullptr && *list) out.swap(**list);
  return out;
}

void KeepOnRefusal(web::Context& c) { c.Set(kKeepOnRefusalKey, true); }

bool KeepsOnRefusal(web::Context& c) {
  const bool* keep = c.GetAs<bool>(kKeepOnRefusalKey);
  return keep != nullptr && *keep;
}

}  // namespace actions::ctx
