/*
 * Drives one shard copy or move through a cluster and mirrors its progress in the store.
 * Initialize has to come first, since the ID it brings back is what later row writes carry. Start,
 * Finish and Stop record their state through ChangeState before they ask the cluster to act, while
 * Status and MarshalJSON both rest on Poll, which reads the running copies. The lock in the shared
 * Common covers only the record in memory and is released before a store or cluster call, so one
 * job's slow call does not block the others of its plan.
 */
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

// interrogator_ is cast from client_, not from the parameter, which has been moved from by then;
// this relies on client_ being declared before interrogator_. A null client gives a null
// interrogator.
CopyShardJob::Common::Common(std::vector<std::string> addresses, std::shared_ptr<ShardManager> client,
                             std::shared_ptr<Connection> store)
    : addresses_(std::move(addresses)),
      client_(std::move(client)),
      store_(std::move(store)),
      interrogator_(dynamic_cast<ShardInterrogator*>(client_.get())) {}

CopyShardJob::CopyShardJob(CopyShardTask task, std::shared_ptr<Connection> store)
    : common_(std::make_shared<const Common>(std::vector<std::string>{std::move(task.Source), std::move(task.Dest)},
                                             std::move(task.Client), std::move(store))),
      shard_(task.ShardID),
      source_(0),
      dest_(1),
      true_copy_(task.TrueCopy),
      state_(task.State),
      id_(task.ID),
      created_at_(task.CreatedAt),
      updated_at_(task.UpdatedAt) {}

CopyShardJob::CopyShardJob(std::shared_ptr<const Common> common, std::uint32_t source, std::uint32_t dest,
                           std::uint64_t shard, bool true_copy)
    : common_(std::move(common)), shard_(shard), source_(source), dest_(dest), true_copy_(true_copy) {}

std::shared_ptr<Connection> CopyShardJob::Store() const { return common_->store_ ? common_->store_ : DB; }

CopyShardTask CopyShardJob::TaskLocked() const {
  CopyShardTask t;
  t.ID = id_;
  t.Source = Source();
  t.Dest = Dest();
  t.ShardID = shard_;
  t.State = state_;
  t.TrueCopy = true_copy_;
  t.Client = common_->client_;
  t.CreatedAt = created_at_;
  t.UpdatedAt = updated_at_;
  return t;
}

CopyShardTask CopyShardJob::Task() const {
  std::lock_guard<std::mutex> lock(common_->mu_);
  return TaskLocked();
}

base::Error CopyShardJob::ChangeState(jobs::JobState state) {
  CopyShardTask row;
  {
    std::lock_guard<std::mutex> lock(common_->mu_);
    state_ = static_cast<int>(state);
    row = TaskLocked();
  }
  auto db = Store();
  if (!db) return kErrNoStore;
  if (base::Error err = db->Transaction([&](Tx& tx) { return Update(tx, row); })) return err;
  // Only the timestamp is taken back from the row; state_ may have been set again while the lock
  // was free.
  std::lock_guard<std::mutex> lock(common_->mu_);
  updated_at_ = row.UpdatedAt;
  return {};
}

base::Error CopyShardJob::Initialize() {
  CopyShardTask row = Task();
  auto db = Store();
  base::Error err = db ? db->Transaction([&](Tx& tx) { return Create(tx, row); }) : kErrNoStore;
  std::lock_guard<std::mutex> lock(common_->mu_);
  if (err) {
    state_ = static_cast<int>(jobs::Failed);
    return err;
  }
  // Create fills these into the local row, so they reach the job only after the transaction
  // succeeded; after a failure id_ keeps its old value.
  id_ = row.ID;
  created_at_ = row.CreatedAt;
  updated_at_ = row.UpdatedAt;
  return {};
}

base::Error CopyShardJob::Start() {
  if (!common_->client_) {
    // The missing shard manager is the failure to report; failing to record
    // the state as well adds nothing the caller could act on.
    (void)ChangeState(jobs::Failed);
    return kErrNoShardManager;
  }
  if (base::Error err = ChangeState(jobs::Running)) return err;
  return common_->client_->CopyShard(Source(), Dest(), shard_);
}

base::Result<jobs::JobState> CopyShardJob::Poll() const {
  if (!common_->client_) return base::Fail(kErrNoShardManager);
  auto copies = common_->client_->CopyShardStatus();
  if (!copies) return base::Fail(copies.error());
  for (const auto& c : *copies) {
    // All three must match: with shard 12 going from node1 to node2, a listed copy of 12 from
    // node1 to node3 still gives Planned.
    if (c.Source == Source() && c.Dest == Dest() && c.ShardID == shard_) return jobs::Running;
  }
  return jobs::Planned;
}

jobs::JobStatus CopyShardJob::Status() {
  auto state = Poll();
  std::lock_guard<std::mutex> lock(common_->mu_);
  if (!state) {
    state_ = static_cast<int>(jobs::Unknown);
    return {jobs::Unknown, state.error()};
  }
  state_ = static_cast<int>(*state);
  return {*state, {}};
}

// Needs a non-null interrogator_, which Finish checks. Owners are matched by exact address text,
// so the cluster must report the destination spelled as the task spells it.
base::Error CopyShardJob::ConfirmCopied() const {
  auto shards = common_->interrogator_->ShowShards();
  if (!shards) {
    return base::Error::Wrap(shards.error(), fmt::format("confirming the copy of shard {} to {}", shard_, Dest()));
  }
  for (const auto& s : *shards) {
    if (s.ID != shard_) continue;
    for (const auto& o : s.Owners) {
      if (o.TCPAddr == Dest()) return {};
    }
  }
  return base::Error::WithCause(fmt::format("shard {} was not copied to {}", shard_, Dest()), kErrShardNotCopied);
}

base::Error CopyShardJob::Finish() {
  const bool move = !true_copy_;
  // A move must never delete the last copy: only remove the source once the
  // cluster shows the destination holding the shard.
  base::Error unconfirmed;
  // With equal addresses the shard list would confirm the copy through the source itself, and the
  // removal below would then delete it, so this case is refused before asking.
  if (move && Source() == Dest()) {
    unconfirmed = base::Error::New(fmt::format("shard {} has the same source and destination {}", shard_, Dest()));
  } else if (common_->interrogator_) {
    unconfirmed = ConfirmCopied();
  } else if (move) {
    unconfirmed = kErrCannotConfirmCopy;
  }
  if (unconfirmed) {
    base::Error err = move ? base::Error::Wrap(unconfirmed, fmt::format("source copy on {} kept", Source()))
                           : unconfirmed;
    if (base::Error store_err = ChangeState(jobs::Failed)) {
      // The store's error becomes the one returned, and the copy's own failure stays readable only
      // inside the message.
      return base::Error::Wrap(store_err, fmt::format("recording failure ({})", err.Text()));
    }
    return err;
  }
  // Finished is stored before the removal: a failed write leaves the source in place, while a
  // failed RemoveShard is returned with the row already Finished.
  if (base::Error err = ChangeState(jobs::Finished)) return err;
  if (!move) return {};
  if (!common_->client_) return kErrNoShardManager;
  return common_->client_->RemoveShard(Source(), shard_);
}

base::Error CopyShardJob::Stop() {
  if (base::Error err = ChangeState(jobs::Failed)) return err;
  if (!common_->client_) return kErrNoShardManager;
  return common_->client_->KillCopyShard(Source(), Dest(), shard_);
}

base::Result<std::string> CopyShardJob::MarshalJSON() const {
  auto state = Poll();
  nlohmann::ordered_json j;
  j["source"] = Source();
  j["dest"] = Dest();
  j["id"] = shard_;
  j["status"] = state ? std::string(jobs::String(*state)) : std::string("Unknown");
  // The replace handler puts U+FFFD for invalid UTF-8 in an address, where the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CopyShardJob::String() const {
  return fmt::format("Copying shard {} from {} to {}", shard_, Source(), Dest());
}

std::string CopyShardJob::WorkKey() const {
  // The manager's pointer stands for the cluster, so keys are comparable only within one process,
  // and two manager objects give different keys even for one cluster.
  return fmt::format("shard {} to {} on {}", shard_, Dest(), static_cast<const void*>(common_->client_.get()));
}

std::vector<std::shared_ptr<jobs::Job>> CopyShardJob::SubJobs() const { return {}; }

std::string CopyShardJob::DebugString() const {
  CopyShardTask t = Task();
  return fmt::format("models.CopyShardTask{{ID:{} Source:\"{}\" Dest:\"{}\" ShardID:{} State:{} TrueCopy:{}}}", t.ID,
                     t.Source, t.Dest, t.ShardID, t.State, t.TrueCopy);
}

}  // namespace models
