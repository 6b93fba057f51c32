// Jobs of the background job queue.
//
// A Job is one long cluster operation (such as copying a shard) that the
// queue (jobs::Service) starts, polls until its work is over and then
// finishes, one job at a time. Implementations are shared between the queue
// and whoever created them, so jobs are held by std::shared_ptr.
//
// Thread safety, as the queue calls a job:
//  - Initialize: once, on the thread that adds the job, before the job is
//    visible to any other thread of the queue.
//  - Start, Status, Finish, Stop: on the queue's runner thread only, one at a
//    time, never while the queue's lock is held.
//  - MarshalJSON and String: from any thread, possibly while the runner is
//    inside one of the calls above; an implementation keeps them safe for
//    that (for instance by reading only fields that never change).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jobs {

// The state of a job as its status poll reports it. Values outside the
// named ones can occur (the type is a plain 64-bit integer on the wire and in
// the store) and are treated by the queue as an unreadable status.
enum JobState : std::int64_t {
  Unknown = 0,
  Planned = 1,
  Running = 2,
  Finished = 3,
  Failed = 4,
};

// "Planned", "Running", "Finished", "Failed"; the empty text for Unknown and
// for any value outside 1 to 4.
std::string_view String(JobState state);

// What a status poll returns: the state and, for Unknown, why the state
// could not be read.
struct JobStatus {
  JobState state = Unknown;
  base::Error err;
};

class Job {
 public:
  virtual ~Job() = default;

  // The job's work is over (the poll reported Planned or Finished): records
  // the outcome and does any clean-up the job needs.
  virtual base::Error Finish() = 0;
  // Called once when the job is added to the queue, e.g. to store it. A job
  // whose initialisation fails is still queued and run.
  virtual base::Error Initialize() = 0;
  // The job's entry in the job list: exactly one JSON value.
  virtual base::Result<std::string> MarshalJSON() const = 0;
  // Begins the job's work; the queue polls Status afterwards.
  virtual base::Error Start() = 0;
  // Reports whether the work is still under way (Running), over (Planned or
  // Finished), given up by the job (Failed) or unreadable (Unknown + err).
  virtual JobStatus Status() = 0;
  // Abandons the job: records it as failed and cancels any work under way.
  // The queue calls it when it closes while the job runs, when Start failed,
  // and when the job's status could not be read several times in a row.
  virtual base::Error Stop() = 0;
  // One-line description for log lines, e.g. "Copying shard 12 from a to b".
  virtual std::string String() const = 0;
  // Jobs this job is made of; the queue itself never asks.
  virtual std::vector<std::shared_ptr<Job>> SubJobs() const = 0;

  // What the job's work is, for telling two jobs that would do the same
  // work apart from the rest (say, copying one shard to one node of one
  // cluster). While a job with a given non-empty key is pending or running,
  // the queue does not take another job with that key. The default, the
  // empty key, makes every job distinct.
  virtual std::string WorkKey() const { return {}; }

  // A debug rendering of the job's record (its type and fields) for the log
  // line written when initialisation fails. The default gives the type's
  // name and the String text; implementations may list their fields.
  virtual std::string DebugString() const;
};

}  // namespace jobs
