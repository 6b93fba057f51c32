// A shard-copy task as a job of the background job queue.
//
// The job asks a cluster, through the task's shard manager, to copy one shard
// from one data node to another; for a move (TrueCopy false) it then removes
// the source's copy. Every state change it records is written to the task's
// copy_shard_tasks row in a store transaction of its own (never a request's).
//
// How the queue drives it:
//  - Initialize inserts the row (a failed insert leaves the state Failed in
//    memory and is returned).
//  - Start records Running and asks the cluster to copy.
//  - Status asks for the running copies: Running while the cluster lists this
//    copy (same source, destination and shard), Planned once it does not,
//    Unknown with the error when the list cannot be read. Only the in-memory
//    state changes.
//  - Finish confirms with the cluster's shard list that the destination now
//    owns the shard. Confirmed: records Finished and, for a move, removes the
//    source's copy. Not confirmed (the copy failed, never started, or the
//    shard list cannot be read): records Failed, removes nothing and returns
//    an error. A copy whose client cannot list shards is recorded Finished
//    unconfirmed; a move in that case is refused (Failed, source kept).
//  - Stop records Failed and asks the cluster to stop the copy.
// A failed store write ends Start, Stop and Finish before the cluster is
// asked anything.
//
// The job list shows {"source", "dest", "id", "status"}, the status being the
// state the running copies give now ("Planned"/"Running") or "Unknown".
//
// The jobs of one plan share one Common: the data nodes' addresses (a job
// names its source and destination by their positions there), the manager,
// the store and one lock. A plan of many thousand jobs thus holds each
// address once, and a job is a few numbers.
//
// Thread safety: the queue's runner calls Start, Status, Finish and Stop; the
// thread adding the job calls Initialize; MarshalJSON, String, DebugString and
// Task may run on any thread at the same time. Source, Dest, ShardID,
// TrueCopy and the manager never change after construction; the rest of the
// record is guarded by the lock of the job's Common.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "jobs/job.h"
#include "models/connection.h"
#include "models/copy_shard_task.h"
#include "models/shard_interrogator.h"
#include "models/shard_manager.h"

namespace models {

// The task has no shard manager, so the cluster cannot be asked.
extern const base::Error kErrNoShardManager;
// No store connection: neither one given to the job nor models::DB.
extern const base::Error kErrNoStore;
// The cluster's shard list does not show the destination owning the shard
// after the copy ended; nothing was removed.
extern const base::Error kErrShardNotCopied;
// A move cannot be confirmed because its client cannot list shards; nothing
// was removed.
extern const base::Error kErrCannotConfirmCopy;

class CopyShardJob : public jobs::Job {
 public:
  // What the jobs of one plan share. Immutable but for its lock, which any
  // of its jobs may take from any thread.
  class Common {
   public:
    // `store` receives the tasks' rows; null means models::DB at the time of
    // each write. `client` is the tasks' manager; when that object also
    // serves as a ShardInterrogator (as the cluster client does) it is used
    // to confirm copies.
    Common(std::vector<std::string> addresses, std::shared_ptr<ShardManager> client,
           std::shared_ptr<Connection> store = nullptr);

   private:
    friend class CopyShardJob;
    const std::vector<std::string> addresses_;
    const std::shared_ptr<ShardManager> client_;
    const std::shared_ptr<Connection> store_;
    // The manager seen as a ShardInterrogator, or null; kept alive by
    // client_.
    ShardInterrogator* const interrogator_;
    // Guards the changing part of every job's record.
    mutable std::mutex mu_;
  };

  // A job of its own: the task's Source, Dest and Client make its Common.
  explicit CopyShardJob(CopyShardTask task, std::shared_ptr<Connection> store = nullptr);
  // A job of a plan: copies shard `shard` from the address at position
  // `source` of `common` to the one at `dest` (both must be in range).
  CopyShardJob(std::shared_ptr<const Common> common, std::uint32_t source, std::uint32_t dest, std::uint64_t shard,
               bool true_copy);

  base::Error Finish() override;
  base::Error Initialize() override;
  base::Result<std::string> MarshalJSON() const override;
  base::Error Start() override;
  jobs::JobStatus Status() override;
  base::Error Stop() override;
  // "Copying shard <id> from <source> to <dest>".
  std::string String() const override;
  // The shard and its destination on the task's cluster (its manager): two
  // tasks that bring the same shard to the same node do the same work,
  // whatever their source and whether they keep it.
  std::string WorkKey() const override;
  // Always empty: a task has no sub-jobs.
  std::vector<std::shared_ptr<jobs::Job>> SubJobs() const override;
  // "models.CopyShardTask{ID:.. Source:".." Dest:".." ShardID:.. State:..
  // TrueCopy:..}".
  std::string DebugString() const override;

  // A snapshot of the task record as it stands.
  CopyShardTask Task() const;

 private:
  // Sets the state in memory, then writes the row (every column but id and
  // created_at) in a transaction of its own. The state stays set when the
  // write fails.
  base::Error ChangeState(jobs::JobState state);
  // The state the running copies give: Running or Planned, or the error.
  base::Result<jobs::JobState> Poll() const;
  // Whether the cluster's shard list shows Dest owning the shard.
  base::Error ConfirmCopied() const;
  std::shared_ptr<Connection> Store() const;
  const std::string& Source() const { return common_->addresses_[source_]; }
  const std::string& Dest() const { return common_->addresses_[dest_]; }
  // The record; the caller holds common_->mu_.
  CopyShardTask TaskLocked() const;

  const std::shared_ptr<const Common> common_;
  const std::uint64_t shard_;
  const std::uint32_t source_, dest_;
  const bool true_copy_;
  // Guarded by common_->mu_.
  int state_ = 0;
  std::int64_t id_ = 0;
  Time created_at_{};
  Time updated_at_{};
};

}  // namespace models
