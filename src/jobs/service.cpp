#include "jobs/service.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/json_compact.h"

namespace jobs {
namespace {

ServiceOptions Normalized(ServiceOptions o) {
  if (o.check_rate <= 0) o.check_rate = 5 * base::kSecond;
  if (o.max_failed_checks < 1) o.max_failed_checks = 1;
  return o;
}

// Calls into a job at the queue's edge: an exception escaping a job (a
// library that throws, say) becomes an error value instead of ending the
// runner thread, and with it the process.
template <class F>
base::Error Guard(F&& fn) {
  return base::Capture([&] { return fn(); });
}

JobStatus GuardStatus(Job& job) {
  try {
    return job.Status();
  } catch (...) {
    return JobStatus{Unknown, base::FromCurrentException()};
  }
}

// A work key that cannot be made is the empty one: the job is queued.
std::string GuardKey(const Job& job) {
  try {
    return job.WorkKey();
  } catch (...) {
    return {};
  }
}

base::Result<std::string> GuardJSON(const Job& job) {
  return base::Capture([&] { return job.MarshalJSON(); });
}

}  // namespace

Service::Service() : Service(ServiceOptions{}) {}

Service::Service(ServiceOptions options)
    : options_(Normalized(std::move(options))),
      lg_(options_.log_sink ? std::make_unique<base::Logger>(options_.log_sink, "[jobs]")
                            : std::make_unique<base::Logger>(stdout, "[jobs]")) {}

Service::~Service() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ == Closing::kOpen) closing_ = Closing::kShutdown;
  }
  jobs_avail_.notify_all();
  if (runner_.joinable()) runner_.join();
}

void Service::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (opened_ || closing_ != Closing::kOpen) return;
    opened_ = true;
  }
  lg_->Printf("Starting service. Checking jobs every {}.\n",
              base::FormatDuration(options_.check_rate));
  runner_ = std::thread([this] { RunQueue(); });
}

void Service::Close() {
  lg_->Println("Shutting down service");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ == Closing::kOpen) closing_ = Closing::kStop;
  }
  jobs_avail_.notify_all();
}

void Service::AddJobs(std::vector<std::shared_ptr<Job>> jobs) {
  std::erase(jobs, nullptr);
  if (jobs.empty()) return;
  // A job whose work is already pending or running would only repeat it (a
  // second copy of a shard to the same node fails, or undoes a move): its
  // key is claimed here, before any job is initialised, so that concurrent
  // calls never both take it.
  std::vector<std::string> keys;
  keys.reserve(jobs.size());
  for (const auto& job : jobs) keys.push_back(GuardKey(*job));
  std::vector<bool> taken(jobs.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      taken[i] = !keys[i].empty() && !keys_.insert(std::move(keys[i])).second;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (taken[i]) {
      lg_->Println("Already queued:", jobs[i]->String());
      continue;
    }
    jobs[kept++] = std::move(jobs[i]);
  }
  jobs.resize(kept);
  if (jobs.empty()) return;
  // Initialisation may write to the store or call a cluster: it runs before
  // the queue's lock is taken, so a slow or blocked job never holds up the
  // runner or the job list.
  for (const auto& job : jobs) {
    lg_->Println("Initializing job:", job->String());
    if (base::Error err = Guard([&] { return job->Initialize(); })) {
      lg_->Printf("job: {}\n", job->DebugString());
      lg_->Println("Error initializing job:", job->String(), " err:", err.Text());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& job : jobs) jobs_.push_back(std::move(job));
  }
  jobs_avail_.notify_all();
}

std::shared_ptr<Job> Service::Dequeue() {
  std::unique_lock<std::mutex> lock(mu_);
  jobs_avail_.wait(lock, [this] { return !jobs_.empty() || closing_ != Closing::kOpen; });
  if (closing_ != Closing::kOpen) return nullptr;
  std::shared_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  running_ = job;
  return job;
}

std::vector<std::shared_ptr<Job>> Service::Outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Job>> out;
  out.reserve(jobs_.size() + 1);
  if (running_) out.push_back(running_);
  out.insert(out.end(), jobs_.begin(), jobs_.end());
  return out;
}

void Service::RunQueue() {
  for (;;) {
    std::shared_ptr<Job> job = Dequeue();
    if (!job) return;
    lg_->Println("Starting job:", job->String());
    if (base::Error err = Guard([&] { return job->Start(); })) {
      // A job that did not start must not be polled: a status of "no copy
      // under way" would read as finished, and finishing a move that never
      // copied would remove the only copy of its shard.
      lg_->Println("Error starting job: err:", err.Text());
      StopJob(*job);
      Done(*job);
      continue;
    }
    const Outcome outcome = Watch(*job);
    Done(*job);
    if (outcome == Outcome::kEnd) return;
  }
}

void Service::Done(const Job& job) {
  std::string key = GuardKey(job);
  std::lock_guard<std::mutex> lock(mu_);
  if (running_.get() == &job) running_.reset();
  if (!key.empty()) keys_.erase(key);
}

Service::Outcome Service::Watch(Job& job) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(options_.check_rate);
  auto next = Clock::now() + period;
  int failed_checks = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      jobs_avail_.wait_until(lock, next, [this] { return closing_ != Closing::kOpen; });
      if (closing_ == Closing::kShutdown) return Outcome::kEnd;
      if (closing_ == Closing::kStop) {
        lock.unlock();
        StopJob(job);
        return Outcome::kEnd;
      }
    }

    JobStatus status = GuardStatus(job);

    // Ticks that fell due while the poll was under way are not made up.
    const auto now = Clock::now();
    next += period;
    while (next <= now) next += period;

    switch (status.state) {
      case Running:
        failed_checks = 0;
        continue;
      case Planned:
      case Finished:
        lg_->Println("Finishing job:", job.String());
        if (base::Error err = Guard([&] { return job.Finish(); })) {
          lg_->Println("Error Finishing job: err:", err.Text());
        }
        return Outcome::kNext;
      case Failed:
        lg_->Println("Job failed:", job.String());
        return Outcome::kNext;
      default: {
        ++failed_checks;
        std::string why = status.err ? status.err.Text()
                          : status.state == Unknown
                              ? std::string("status unknown")
                              : fmt::format("unexpected job state {}",
                                            static_cast<std::int64_t>(status.state));
        lg_->Println("Error checking job:", job.String(), "err:", why);
        if (failed_checks >= options_.max_failed_checks) {
          lg_->Printf("Giving up after {} failed status checks: {}", failed_checks, job.String());
          StopJob(job);
          return Outcome::kNext;
        }
        continue;
      }
    }
  }
}

void Service::StopJob(Job& job) {
  lg_->Println("Stopping job:", job.String());
  if (base::Error err = Guard([&] { return job.Stop(); })) {
    lg_->Println("Error stopping job: err:", err.Text());
  }
}

base::Result<std::string> Service::MarshalJSON(const EntryFilter& filter, const Selector& select) const {
  // The list is copied under the lock and rendered outside it: a job's JSON
  // may ask its cluster, which must not hold up the runner or adders.
  std::vector<std::shared_ptr<Job>> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending.assign(jobs_.begin(), jobs_.end());
  }
  std::string out = "[";
  bool first = true;
  for (const auto& job : pending) {
    if (select) {
      bool taken = false;
      if (base::Error err = base::Capture([&] { taken = select(*job); })) return base::Fail(err);
      if (!taken) continue;
    }
    auto json = GuardJSON(*job);
    if (json && filter) json = base::Capture([&] { return filter(*job, std::move(*json)); });
    if (!json) return base::Fail(json.error());
    if (!first) out += ',';
    out += *json;
    first = false;
  }
  out += ']';
  return out;
}

base::Result<std::string> Service::JobList(const EntryFilter& filter, const Selector& select) const {
  auto raw = MarshalJSON(filter, select);
  if (!raw) return base::Fail(base::Error::Wrap(raw.error(), "listing jobs"));
  auto compact = base::CompactJSON(*raw, /*escape_html=*/true);
  if (!compact) return base::Fail(base::Error::Wrap(compact.error(), "listing jobs"));
  compact->push_back('\n');
  return compact;
}

}  // namespace jobs
