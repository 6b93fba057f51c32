// The background job queue.
//
// One Service runs queued jobs one at a time on a runner thread of its own:
// it takes the oldest pending job, starts it, polls its status every check
// period until the job's work is over, finishes it and takes the next. The
// queue also renders the job list, the JSON of the pending jobs.
//
// How the runner treats each poll:
//  - Running: polls again after one more period.
//  - Planned or Finished: the work is over; calls Finish and goes on with the
//    next job.
//  - Failed: the job gave up on its own; goes on with the next job without
//    finishing it.
//  - Unknown or any other value: logged and polled again; after
//    `max_failed_checks` such polls in a row the job is stopped (marked
//    failed) and the runner goes on with the next job.
// A job whose work key (Job::WorkKey) is that of a pending or running job
// is not queued: the same copy asked for twice runs once.
// A job whose Start fails is stopped (marked failed) at once and never polled
// or finished. An exception escaping a job's operation counts as that
// operation's error. No job's trouble ends the runner; only Close and
// destruction do.
//
// The queue's lock only guards the list of pending jobs. Every call into a job
// (Initialize, Start, Status, Finish, Stop, MarshalJSON) runs without it, so a
// job may take store transactions or make network calls freely.
//
// Thread safety: every public method may be called from any thread at once.
// The process keeps one Service, created and opened at start-up.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "jobs/job.h"

namespace jobs {

struct ServiceOptions {
  // How often the running job's status is polled; the first poll comes one
  // period after Start. A non-positive value means the default, 5 s.
  base::Duration check_rate = 5 * base::kSecond;
  // Unreadable status polls in a row after which the running job is stopped
  // and the runner moves on (one minute at the default rate).
  int max_failed_checks = 12;
  // Receives the queue's log lines; empty: standard output. Every line starts
  // with "[jobs]" directly followed by the date and time.
  base::Logger::Sink log_sink;
};

class Service {
 public:
  Service();
  explicit Service(ServiceOptions options);
  // Ends the runner and waits for it. Unlike Close, this does not stop the
  // running job: its work goes on outside the process.
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Logs "Starting service. Checking jobs every <period>." and starts the
  // runner thread. Calls after the first do nothing.
  void Open();

  // Logs "Shutting down service" and ends the runner: a running job is
  // stopped (Stop) first. Pending jobs stay listed but are never started.
  void Close();

  // Initialises each job in order (logging failures; such jobs are queued
  // all the same), then appends all of them to the queue as one contiguous
  // run, in argument order, and wakes the runner. Null entries are ignored,
  // and so is a job whose work key is already pending or running (or
  // appears earlier in the same call): it is logged as "Already queued:"
  // with the job and never initialised.
  void AddJobs(std::vector<std::shared_ptr<Job>> jobs);

  // The running job (when there is one) followed by the pending jobs, in
  // the order they run: the work the queue still has to do.
  std::vector<std::shared_ptr<Job>> Outstanding() const;

  // What a caller makes of one job's JSON entry before it is listed (say,
  // leaving out what the reader may not see); its error fails the list.
  using EntryFilter = std::function<base::Result<std::string>(const Job& job, std::string entry)>;

  // Which jobs a list holds (say, those of one cluster). A job left out is
  // not asked for its JSON at all.
  using Selector = std::function<bool(const Job& job)>;

  // The pending jobs (the running one excluded; only those `select` takes
  // when one is given) as "[" + each job's JSON (passed through `filter`
  // when one is given), joined by "," + "]". Fails with the first job's
  // error.
  base::Result<std::string> MarshalJSON(const EntryFilter& filter = {}, const Selector& select = {}) const;

  // The body of the job-list answer (GET /api/v1/jobs, Content-Type
  // "application/json"): MarshalJSON (with `filter` and `select`) checked and compacted,
  // with "<", ">" and "&" inside strings escaped as \u003c, \u003e, \u0026,
  // followed by a line feed; "[]\n" for an empty queue. A failing job or
  // invalid JSON is an error (the web layer answers it with status 500),
  // never an empty body.
  base::Result<std::string> JobList(const EntryFilter& filter = {}, const Selector& select = {}) const;

 private:
  enum class Closing { kOpen, kStop, kShutdown };
  enum class Outcome { kNext, kEnd };

  void RunQueue();
  std::shared_ptr<Job> Dequeue();
  Outcome Watch(Job& job);
  void StopJob(Job& job);
  // The runner is done with `job`: it is no longer outstanding, and its work
  // key may be queued again.
  void Done(const Job& job);

  const ServiceOptions options_;
  std::unique_ptr<base::Logger> lg_;

  mutable std::mutex mu_;
  std::condition_variable jobs_avail_;  // jobs added, or closing set
  std::deque<std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Job> running_;  // the job the runner has taken, until it is done with it
  // The non-empty work keys of the pending jobs, the running one and the
  // jobs being added.
  std::unordered_set<std::string> keys_;
  Closing closing_ = Closing::kOpen;
  bool opened_ = false;

  std::thread runner_;
};

}  // namespace jobs
