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
// Thread safety: the queue's runner calls Start, Status, Finish and Stop; the
// thread adding the job calls Initialize; MarshalJSON, String, DebugString and
// Task may run on any thread at the same time. Source, Dest, ShardID,
// TrueCopy and the manager never change after construction; the rest of the
// record is guarded by the job's own lock.
#pragma once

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
  // `store` receives the task's row; null means models::DB at the time of
  // each write. The task's Client is its manager; when that object also
  // serves as a ShardInterrogator (as the cluster client does) it is used to
  // confirm copies.
  explicit CopyShardJob(CopyShardTask task, std::shared_ptr<Connection> store = nullptr);

  base::Error Finish() override;
  base::Error Initialize() override;
  base::Result<std::string> MarshalJSON() const override;
  base::Error Start() override;
  jobs::JobStatus Status() override;
  base::Error Stop() override;
  // "Copying shard <id> from <source> to <dest>".
  std::string String() const override;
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

  mutable std::mutex mu_;
  CopyShardTask task_;
  const std::shared_ptr<Connection> store_;
  // The manager seen as a ShardInterrogator, or null; kept alive by
  // task_.Client, which never changes.
  ShardInterrogator* const interrogator_;
};

}  // namespace models
