#include "models/copy_shard_job.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/mapper.h"

namespace models {

const base::Error kErrNoShardManager = base::Error::New("copy-shard task has no shard manager");
const base::Error kErrNoStore = base::Error::New("console store is not connected");
const base::Error kErrShardNotCopied = base::Error::New("shard copy not found on the destination");
const base::Error kErrCannotConfirmCopy = base::Error::New("cannot confirm the shard copy: the cluster client cannot list shards");

CopyShardJob::CopyShardJob(CopyShardTask task, std::shared_ptr<Connection> store)
    : task_(std::move(task)),
      store_(std::move(store)),
      interrogator_(dynamic_cast<ShardInterrogator*>(task_.Client.get())) {}

std::shared_ptr<Connection> CopyShardJob::Store() const { return store_ ? store_ : DB; }

CopyShardTask CopyShardJob::Task() const {
  std::lock_guard<std::mutex> lock(mu_);
  return task_;
}

base::Error CopyShardJob::ChangeState(jobs::JobState state) {
  CopyShardTask row;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task_.State = static_cast<int>(state);
    row = task_;
  }
  auto db = Store();
  if (!db) return kErrNoStore;
  if (base::Error err = db->Transaction([&](Tx& tx) { return Update(tx, row); })) return err;
  std::lock_guard<std::mutex> lock(mu_);
  task_.UpdatedAt = row.UpdatedAt;
  return {};
}

base::Error CopyShardJob::Initialize() {
  CopyShardTask row = Task();
  auto db = Store();
  base::Error err = db ? db->Transaction([&](Tx& tx) { return Create(tx, row); }) : kErrNoStore;
  std::lock_guard<std::mutex> lock(mu_);
  if (err) {
    task_.State = static_cast<int>(jobs::Failed);
    return err;
  }
  task_.ID = row.ID;
  task_.CreatedAt = row.CreatedAt;
  task_.UpdatedAt = row.UpdatedAt;
  return {};
}

base::Error CopyShardJob::Start() {
  if (!task_.Client) {
    (void)ChangeState(jobs::Failed);
    return kErrNoShardManager;
  }
  if (base::Error err = ChangeState(jobs::Running)) return err;
  return task_.Client->CopyShard(task_.Source, task_.Dest, task_.ShardID);
}

base::Result<jobs::JobState> CopyShardJob::Poll() const {
  if (!task_.Client) return base::Fail(kErrNoShardManager);
  auto copies = task_.Client->CopyShardStatus();
  if (!copies) return base::Fail(copies.error());
  for (const auto& c : *copies) {
    if (c.Source == task_.Source && c.Dest == task_.Dest && c.ShardID == task_.ShardID) return jobs::Running;
  }
  return jobs::Planned;
}

jobs::JobStatus CopyShardJob::Status() {
  auto state = Poll();
  std::lock_guard<std::mutex> lock(mu_);
  if (!state) {
    task_.State = static_cast<int>(jobs::Unknown);
    return {jobs::Unknown, state.error()};
  }
  task_.State = static_cast<int>(*state);
  return {*state, {}};
}

base::Error CopyShardJob::ConfirmCopied() const {
  auto shards = interrogator_->ShowShards();
  if (!shards) {
    return base::Error::Wrap(shards.error(), fmt::format("confirming the copy of shard {} to {}", task_.ShardID, task_.Dest));
  }
  for (const auto& s : *shards) {
    if (s.ID != task_.ShardID) continue;
    for (const auto& o : s.Owners) {
      if (o.TCPAddr == task_.Dest) return {};
    }
  }
  return base::Error::WithCause(fmt::format("shard {} was not copied to {}", task_.ShardID, task_.Dest), kErrShardNotCopied);
}

base::Error CopyShardJob::Finish() {
  const bool move = !task_.TrueCopy;
  // A move must never delete the last copy: only remove the source once the
  // cluster shows the destination holding the shard.
  base::Error unconfirmed;
  if (move && task_.Source == task_.Dest) {
    unconfirmed = base::Error::New(fmt::format("shard {} has the same source and destination {}", task_.ShardID, task_.Dest));
  } else if (interrogator_) {
    unconfirmed = ConfirmCopied();
  } else if (move) {
    unconfirmed = kErrCannotConfirmCopy;
  }
  if (unconfirmed) {
    base::Error err = move ? base::Error::Wrap(unconfirmed, fmt::format("source copy on {} kept", task_.Source))
                           : unconfirmed;
    if (base::Error store_err = ChangeState(jobs::Failed)) {
      return base::Error::Wrap(store_err, fmt::format("recording failure ({})", err.Text()));
    }
    return err;
  }
  if (base::Error err = ChangeState(jobs::Finished)) return err;
  if (!move) return {};
  if (!task_.Client) return kErrNoShardManager;
  return task_.Client->RemoveShard(task_.Source, task_.ShardID);
}

base::Error CopyShardJob::Stop() {
  if (base::Error err = ChangeState(jobs::Failed)) return err;
  if (!task_.Client) return kErrNoShardManager;
  return task_.Client->KillCopyShard(task_.Source, task_.Dest, task_.ShardID);
}

base::Result<std::string> CopyShardJob::MarshalJSON() const {
  auto state = Poll();
  nlohmann::ordered_json j;
  j["source"] = task_.Source;
  j["dest"] = task_.Dest;
  j["id"] = task_.ShardID;
  j["status"] = state ? std::string(jobs::String(*state)) : std::string("Unknown");
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CopyShardJob::String() const {
  return fmt::format("Copying shard {} from {} to {}", task_.ShardID, task_.Source, task_.Dest);
}

std::vector<std::shared_ptr<jobs::Job>> CopyShardJob::SubJobs() const { return {}; }

std::string CopyShardJob::DebugString() const {
  CopyShardTask t = Task();
  return fmt::format("models.CopyShardTask{{ID:{} Source:\"{}\" Dest:\"{}\" ShardID:{} State:{} TrueCopy:{}}}", t.ID,
                     t.Source, t.Dest, t.ShardID, t.State, t.TrueCopy);
}

}  // namespace models
