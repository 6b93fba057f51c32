/*
 * Drives the job queue with scripted jobs and checks what it does from one shared record of
 * events. FakeJob writes its calls into a Timeline, and the queue's log sink writes its messages
 * there too, so their relative order can be compared. A test usually builds the Timeline first,
 * then a Service with a short check period, adds jobs, and blocks in WaitFor until an entry proves
 * that the runner got far enough. Timeline is written by adding threads and the runner alike and
 * guards its entries with its own mutex. It must outlive the services and jobs that point to it.
 */
#include "jobs/service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/wait_test_util.h"

namespace jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using namespace std::chrono_literals;

// One timeline of job calls ("a.Start") and queue log lines ("LOG Starting
// job: a"), in the order they happened, with a way to wait for an entry.
class Timeline {
 public:
  // Called from the test's threads and from the runner. The lock is released before waiters are
  // woken, so they can take it at once.
  void Add(std::string entry) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }

  // Waits until `entry` has been recorded `times` times (a broken queue
  // fails at the test wait limit instead of hanging).
  bool WaitFor(const std::string& entry, int times = 1) {
    // The predicate counts whole matching entries from the start of the record, so an entry added
    // before this call satisfies the wait at once. With `times` at 2, two equal entries must exist
    // in total, not two new ones.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, base::testing::kTestWaitLimit, [&] {
      return std::count(entries_.begin(), entries_.end(), entry) >= times;
    });
  }

  // Returns a copy taken under the lock, so callers can walk it while the runner keeps adding
  // entries.
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Entries with the given prefix, prefix removed.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. With("a.") turns "a.Start" into "Start" and skips "LOG Starting job: a".
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }
  std::vector<std::string> Logs() const { return With("LOG "); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.rfind("LOG ", 0) != 0) out.push_back(e);
    }
    return out;
  }
  // The dot belongs to the prefix so that job "a" does not pick up the entries of "a1".
  std::vector<std::string> CallsOf(const std::string& job) const {
    std::vector<std::string> out;
    for (const auto& e : With(job + ".")) out.push_back(e);
    return out;
  }

  // A log sink for the queue: checks the line's frame and records the message.
  base::Logger::Sink Sink() {
    // The sink keeps a pointer to this timeline, so the timeline has to be declared before the
    // service that logs to it and destroyed after it.
    return [this](std::string_view line) {
      std::string l(line);
      // "[jobs]YYYY/MM/DD HH:MM:SS message\n"
      EXPECT_EQ(l.rfind("[jobs]", 0), 0u) << l;
      // The tag takes 6 characters and the timestamp 19, so the separating space is at index 25
      // and the message starts at 26.
      EXPECT_TRUE(l.size() > 26 && l[6] >= '0' && l[6] <= '9' && l[25] == ' ') << l;
      EXPECT_EQ(l.back(), '\n') << l;
      // The length leaves out the 26 leading characters and the final line feed, 27 in all.
      Add("LOG " + l.substr(26, l.size() - 27));
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A scripted job. Status answers the scripted states in turn and then keeps
// repeating the last one.
class FakeJob : public Job {
 public:
  // The default script reports Finished at the first poll. The status list must hold at least one
  // entry, because Status repeats its last element. The timeline is borrowed, not owned.
  FakeJob(std::string name, Timeline* tl, std::vector<JobStatus> statuses = {{Finished, {}}})
      : name_(std::move(name)), tl_(tl), statuses_(std::move(statuses)) {}

  base::Error Finish() override { return Call("Finish", finish_err); }
  base::Error Initialize() override {
    // The hook runs before the call is recorded. A hook that throws therefore leaves no
    // "Initialize" entry, and one that blocks delays it. Start and Status keep the same order.
    if (on_initialize) on_initialize();
    return Call("Initialize", init_err);
  }
  // Rendering leaves no timeline entry, so listing jobs does not disturb the call sequences that
  // tests compare. A set `json_err` wins over `json`, and an empty `json` yields a small object
  // holding the job's name.
  base::Result<std::string> MarshalJSON() const override {
    if (on_marshal) on_marshal();
    if (json_err) return base::Fail(json_err);
    return json.empty() ? "{\"name\":\"" + name_ + "\"}" : json;
  }
  base::Error Start() override {
    if (on_start) on_start();
    return Call("Start", start_err);
  }
  JobStatus Status() override {
    if (on_status) on_status();
    tl_->Add(name_ + ".Status");
    std::lock_guard<std::mutex> lock(mu_);
    // The index is held at the last element: with two scripted states, polls 0, 1, 2 and 3 read
    // elements 0, 1, 1 and 1.
    JobStatus s = statuses_[std::min(polls_, statuses_.size() - 1)];
    ++polls_;
    return s;
  }
  base::Error Stop() override { return Call("Stop", stop_err); }
  std::string String() const override { return name_; }
  std::vector<std::shared_ptr<Job>> SubJobs() const override { return {}; }
  std::string WorkKey() const override { return key; }

  std::string key;  // empty: distinct from every job
  // Left at their defaults these mean success; setting one makes the matching operation report
  // that error.
  base::Error init_err, start_err, finish_err, stop_err, json_err;
  std::string json;
  // Hooks are read without a lock on whichever thread makes the call, so set them before the job
  // is handed to the queue.
  std::function<void()> on_initialize, on_start, on_status;
  std::function<void()> on_marshal;

 private:
  // Records the operation even when it is about to return an error, so a failed Start still shows
  // up as "a.Start".
  base::Error Call(const char* op, const base::Error& err) {
    tl_->Add(name_ + "." + op);
    return err;
  }

  std::string name_;
  Timeline* tl_;
  std::mutex mu_;
  std::vector<JobStatus> statuses_;
  size_t polls_ = 0;
};

// The short period keeps polling tests quick, and a limit of 3 makes giving up reachable in three
// polls. The sink refers to `tl`, which must outlive the service built from these options.
ServiceOptions FastOptions(Timeline& tl, base::Duration rate = 2 * base::kMillisecond) {
  ServiceOptions o;
  o.check_rate = rate;
  o.max_failed_checks = 3;
  o.log_sink = tl.Sink();
  return o;
}

// A status without an error. For Unknown, this makes the queue log its own "status unknown" text
// instead of an error's text.
JobStatus S(JobState s) { return {s, {}}; }

TEST(JobState, Texts) {
  EXPECT_EQ(String(Unknown), "");
  EXPECT_EQ(String(Planned), "Planned");
  EXPECT_EQ(String(Running), "Running");
  EXPECT_EQ(String(Finished), "Finished");
  EXPECT_EQ(String(Failed), "Failed");
  // Values without a name of their own give the empty text, just as Unknown does.
  EXPECT_EQ(String(static_cast<JobState>(5)), "");
  EXPECT_EQ(String(static_cast<JobState>(-1)), "");
}

TEST(Service, OpenLogsTheCheckRate) {
  Timeline tl;
  {
    // Built without FastOptions so that the default rate of 5 s is the one logged.
    ServiceOptions o;
    o.log_sink = tl.Sink();
    Service svc(o);
    svc.Open();
    svc.Open();  // a second Open starts no second runner
  }
  {
    Service svc(FastOptions(tl, 250 * base::kMillisecond));
    svc.Open();
  }
  // Open logs on the calling thread, so no wait is needed. The exact match also shows that the
  // repeated Open logged nothing.
  EXPECT_THAT(tl.Logs(), ElementsAre("Starting service. Checking jobs every 5s.",
                                     "Starting service. Checking jobs every 250ms."));
}

TEST(Service, RunsJobsOneAtATimeUntilTheirWorkIsOver) {
  Timeline tl;
  Service svc(FastOptions(tl));
  svc.Open();
  auto a = std::make_shared<FakeJob>(
      "a", &tl, std::vector<JobStatus>{S(Running), S(Running), S(Running), S(Planned)});
  auto b = std::make_shared<FakeJob>("b", &tl, std::vector<JobStatus>{S(Finished)});
  svc.AddJobs({a, b});
  ASSERT_TRUE(tl.WaitFor("b.Finish"));

  // Both jobs are initialised before either starts, because AddJobs appends the batch only after
  // initialising all of it. The fourth poll of `a` answers Planned, which ends the work just as
  // Finished does.
  EXPECT_THAT(tl.Calls(), ElementsAre("a.Initialize", "b.Initialize", "a.Start", "a.Status",
                                      "a.Status", "a.Status", "a.Status", "a.Finish", "b.Start",
                                      "b.Status", "b.Finish"));
  // The queue logs "Finishing job" before it calls Finish, so the last line is already recorded
  // once "b.Finish" has been seen.
  EXPECT_THAT(tl.Logs(), ElementsAre("Starting service. Checking jobs every 2ms.",
                                     "Initializing job: a", "Initializing job: b",
                                     "Starting job: a", "Finishing job: a", "Starting job: b",
                                     "Finishing job: b"));
}

TEST(Service, FirstPollComesOnePeriodAfterStart) {
  Timeline tl;
  Service svc(FastOptions(tl, 300 * base::kMillisecond));
  svc.Open();
  std::chrono::steady_clock::time_point started, polled;
  auto a = std::make_shared<FakeJob>("a", &tl);
  // Taken inside Start, before the runner begins to count the period, so the measured gap cannot
  // be shorter than the period. The runner writes both times, and WaitFor's lock makes them
  // visible here.
  a->on_start = [&] { started = std::chrono::steady_clock::now(); };
  a->on_status = [&] { polled = std::chrono::steady_clock::now(); };
  svc.AddJobs({a});
  ASSERT_TRUE(tl.WaitFor("a.Finish"));
  EXPECT_GE(polled - started, 300ms);
}

TEST(Service, FailedInitializationIsLoggedAndTheJobStillRuns) {
  Timeline tl;
  Service svc(FastOptions(tl));
  auto a = std::make_shared<FakeJob>("a", &tl);
  a->init_err = base::Error::New("insert failed");
  // Added before Open, so the first three log lines come from AddJobs alone and can be checked by
  // index.
  svc.AddJobs({a});
  svc.Open();
  ASSERT_TRUE(tl.WaitFor("a.Finish"));

  auto logs = tl.Logs();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "Initializing job: a");
  EXPECT_THAT(logs[1], ::testing::StartsWith("job: "));
  EXPECT_THAT(logs[1], HasSubstr("FakeJob{a}"));
  // The double space is expected: the logger separates its arguments with a space, and " err:"
  // brings one of its own.
  EXPECT_EQ(logs[2], "Error initializing job: a  err: insert failed");
  EXPECT_THAT(tl.CallsOf("a"), ElementsAre("Initialize", "Start", "Status", "Finish"));
}

// A job that could not start is stopped (recorded as failed) and never
// polled or finished: for a shard move, an empty copy list would otherwise
// read as "copy over" and finishing would remove the source shard.
TEST(Service, JobThatFailsToStartIsStoppedAndNeverFinished) {
  Timeline tl;
  Service svc(FastOptions(tl));
  svc.Open();
  // A single poll would answer Planned and lead to Finish, so the script would expose a runner
  // that polled after a failed Start.
  auto a = std::make_shared<FakeJob>("a", &tl, std::vector<JobStatus>{S(Planned)});
  a->start_err = base::Error::New("copy refused");
  a->stop_err = base::Error::New("no such copy");
  auto b = std::make_shared<FakeJob>("b", &tl);
  svc.AddJobs({a, b});
  ASSERT_TRUE(tl.WaitFor("b.Finish"));

  // The failing Stop is only logged; `b` still runs to its end.
  EXPECT_THAT(tl.CallsOf("a"), ElementsAre("Initialize", "Start", "Stop"));
  EXPECT_THAT(tl.CallsOf("b"), ElementsAre("Initialize", "Start", "Status", "Finish"));
  EXPECT_THAT(tl.Logs(), IsSupersetOf({"Error starting job: err: copy refused",
                                       "Stopping job: a", "Error stopping job: err: no such copy"}));
}

TEST(Service, PollOutcomes) {
  const base::Error down = base::Error::New("cluster down");
  // `want_calls` must match exactly, while `want_logs` needs only to be contained in the log. With
  // a limit of 3, the first case counts 1, 2, back to 0 on Running, then 1, 2 and finishes.
  // Without the reset, the third unreadable poll would reach 3 and stop the job.
  struct Case {
    const char* name;
    std::vector<JobStatus> statuses;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_logs;
  } cases[] = {
      {"unknown polls are retried and the count restarts after a good poll",
       {{Unknown, down}, {Unknown, down}, S(Running), {Unknown, down}, {Unknown, down}, S(Finished)},
       {"Initialize", "Start", "Status", "Status", "Status", "Status", "Status", "Status", "Finish"},
       {"Error checking job: a err: cluster down", "Finishing job: a"}},
      {"too many unknown polls in a row stop the job",
       {{Unknown, down}},
       {"Initialize", "Start", "Status", "Status", "Status", "Stop"},
       {"Error checking job: a err: cluster down", "Giving up after 3 failed status checks: a",
        "Stopping job: a"}},
      {"an unknown poll without an error",
       {S(Unknown)},
       {"Initialize", "Start", "Status", "Status", "Status", "Stop"},
       {"Error checking job: a err: status unknown"}},
      {"a state outside the table counts as unreadable",
       {S(static_cast<JobState>(7))},
       {"Initialize", "Start", "Status", "Status", "Status", "Stop"},
       {"Error checking job: a err: unexpected job state 7"}},
      {"a job that reports Failed is neither finished nor stopped",
       {S(Running), S(Failed)},
       {"Initialize", "Start", "Status", "Status"},
       {"Job failed: a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline tl;
    Service svc(FastOptions(tl));
    svc.Open();
    auto a = std::make_shared<FakeJob>("a", &tl, c.statuses);
    auto b = std::make_shared<FakeJob>("b", &tl);
    svc.AddJobs({a});
    svc.AddJobs({b});
    // The runner never ends because of a job: the next one always runs.
    ASSERT_TRUE(tl.WaitFor("b.Finish"));
    // The runner handles one job at a time, so once `b` has finished, the calls of `a` are
    // complete.
    EXPECT_THAT(tl.CallsOf("a"), ::testing::ElementsAreArray(c.want_calls));
    EXPECT_THAT(tl.Logs(), IsSupersetOf(c.want_logs));
  }
}

TEST(Service, ExceptionsEscapingAJobAreErrorsNotACrash) {
  Timeline tl;
  Service svc(FastOptions(tl));
  auto a = std::make_shared<FakeJob>("a", &tl);
  // The hook throws before Start is recorded, and the runner then treats `a` like a job whose
  // Start returned an error.
  a->on_start = [] { throw std::runtime_error("start threw"); };
  auto b = std::make_shared<FakeJob>("b", &tl, std::vector<JobStatus>{S(Running)});
  // The scripted Running is never returned, because the hook throws first. The exception becomes
  // an Unknown status carrying its text, and three of those in a row make the runner give up.
  b->on_status = [] { throw std::runtime_error("status threw"); };
  b->on_marshal = [] { throw std::runtime_error("json threw"); };
  auto c = std::make_shared<FakeJob>("c", &tl);
  // A throw during initialisation is logged but does not keep `c` out of the queue, so its Finish
  // can serve as the end mark.
  c->on_initialize = [] { throw std::runtime_error("init threw"); };
  svc.AddJobs({a, b, c});
  // Listed before the runner starts, so b is still pending when listed.
  auto list = svc.JobList();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "listing jobs: json threw");
  svc.Open();
  ASSERT_TRUE(tl.WaitFor("c.Finish"));
  EXPECT_THAT(tl.Logs(), IsSupersetOf({"Error initializing job: c  err: init threw",
                                       "Error starting job: err: start threw", "Stopping job: a",
                                       "Error checking job: b err: status threw",
                                       "Giving up after 3 failed status checks: b"}));
}

TEST(Service, CloseStopsTheRunningJobAndStartsNoOther) {
  Timeline tl;
  auto b = std::make_shared<FakeJob>("b", &tl);
  {
    Service svc(FastOptions(tl));
    svc.Open();
    auto a = std::make_shared<FakeJob>("a", &tl, std::vector<JobStatus>{S(Running)});
    a->stop_err = base::Error::New("kill failed");
    svc.AddJobs({a, b});
    // Once `a` has been polled it is the running job and `b` is pending, which the checks below
    // depend on.
    ASSERT_TRUE(tl.WaitFor("a.Status"));
    svc.Close();
    // Close only sets the state and wakes the runner, which then calls Stop on its own thread, so
    // the test has to wait for it.
    ASSERT_TRUE(tl.WaitFor("a.Stop"));
    // Listing still works after Close, and a pending job stays listed although it will not start.
    auto list = svc.JobList();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, "[{\"name\":\"b\"}]\n");
  }  // joins the runner: the timeline below is final
  EXPECT_THAT(tl.CallsOf("b"), ElementsAre("Initialize"));
  EXPECT_THAT(tl.Logs(), IsSupersetOf({"Shutting down service", "Stopping job: a",
                                       "Error stopping job: err: kill failed"}));
}

TEST(Service, DestructionLeavesTheRunningJobsWorkAlone) {
  Timeline tl;
  {
    Service svc(FastOptions(tl));
    svc.Open();
    // The last scripted state repeats, so this job stays Running until the service is destroyed.
    svc.AddJobs({std::make_shared<FakeJob>("a", &tl, std::vector<JobStatus>{S(Running)})});
    ASSERT_TRUE(tl.WaitFor("a.Status"));
  }
  // The destructor has joined the runner, so no further call can be added to this record.
  auto calls = tl.CallsOf("a");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Finish"), 0);
}

TEST(Service, JobListHoldsThePendingJobsCompactedAndHtmlSafe) {
  Timeline tl;
  Service svc(FastOptions(tl));
  auto empty = svc.JobList();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "[]\n");

  svc.Open();
  // Keeps the runner busy for the whole test, so that `b` and `c` stay pending and the list does
  // not change between checks.
  auto running = std::make_shared<FakeJob>("a", &tl, std::vector<JobStatus>{S(Running)});
  auto b = std::make_shared<FakeJob>("b", &tl);
  b->json = "{ \"source\": \"<n1>&co\",\n  \"id\": 12 }";
  auto c = std::make_shared<FakeJob>("c", &tl);
  c->json = R"({"source":"n2","id":13,"status":"Planned"})";
  svc.AddJobs({running, b, c});
  // From here on `a` has left the pending list.
  ASSERT_TRUE(tl.WaitFor("a.Status"));

  auto raw = svc.MarshalJSON();
  ASSERT_TRUE(raw.has_value());
  // MarshalJSON joins the entries as they are, including the spaces and line break in that of `b`.
  // Compacting and escaping happen only in JobList.
  EXPECT_EQ(*raw, "[" + b->json + "," + c->json + "]");
  auto list = svc.JobList();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list,
            "[{\"source\":\"\\u003cn1\\u003e\\u0026co\",\"id\":12},"
            "{\"source\":\"n2\",\"id\":13,\"status\":\"Planned\"}]\n");

  // A caller's filter sees each job with its entry and may change it; its
  // failure fails the list.
  auto filtered = svc.JobList([&](const Job& job, std::string entry) -> base::Result<std::string> {
    // Jobs are told apart by address, as the filter receives the queued job itself and not a copy.
    return &job == c.get() ? std::string(R"({"id":13})") : entry;
  });
  ASSERT_TRUE(filtered.has_value()) << filtered.error().Text();
  EXPECT_EQ(*filtered, "[{\"source\":\"\\u003cn1\\u003e\\u0026co\",\"id\":12},{\"id\":13}]\n");
  const base::Error refused = base::Error::New("not shown");
  auto failed = svc.JobList([&](const Job&, std::string) -> base::Result<std::string> { return base::Fail(refused); });
  ASSERT_FALSE(failed.has_value());
  // JobList wraps the filter's error with its own prefix, and the cause can still be found through
  // the wrapping.
  EXPECT_TRUE(failed.error().Is(refused));

  // A selector keeps some jobs out of the list; those are never asked for
  // their JSON (a job that cannot describe itself does not fail it).
  c->json_err = base::Error::New("not to be asked");
  auto selected = svc.JobList({}, [&](const Job& job) { return &job == b.get(); });
  ASSERT_TRUE(selected.has_value()) << selected.error().Text();
  EXPECT_EQ(*selected, "[{\"source\":\"\\u003cn1\\u003e\\u0026co\",\"id\":12}]\n");
  // Leaving every job out is not an error and gives the same body as an empty queue.
  auto none = svc.JobList({}, [](const Job&) { return false; });
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, "[]\n");
}

TEST(Service, JobListFailureIsAnError) {
  Timeline tl;
  Service svc(FastOptions(tl));
  auto good = std::make_shared<FakeJob>("good", &tl);
  auto broken = std::make_shared<FakeJob>("broken", &tl);
  const base::Error cause = base::Error::New("cannot describe job");
  broken->json_err = cause;
  // The service is never opened, so both jobs stay pending. One failing entry fails the whole
  // list, even though `good` was rendered before it.
  svc.AddJobs({good, broken});

  auto raw = svc.MarshalJSON();
  ASSERT_FALSE(raw.has_value());
  // MarshalJSON hands back the job's error unchanged, whereas JobList adds the "listing jobs"
  // prefix to it.
  EXPECT_EQ(raw.error(), cause);
  auto list = svc.JobList();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(cause));
  EXPECT_EQ(list.error().Text(), "listing jobs: cannot describe job");

  Service svc2(FastOptions(tl));
  auto invalid = std::make_shared<FakeJob>("invalid", &tl);
  // The trailing comma makes this invalid JSON. MarshalJSON would pass it through; JobList notices
  // it when it compacts the text.
  invalid->json = "{\"id\": 1,}";
  svc2.AddJobs({invalid});
  auto list2 = svc2.JobList();
  ASSERT_FALSE(list2.has_value());
  EXPECT_THAT(list2.error().Text(), HasSubstr("listing jobs: invalid JSON"));
}

TEST(Service, JobsAddedFromManyThreadsRunAsContiguousBatchesInOrder) {
  constexpr int kThreads = 8, kPerThread = 5;
  Timeline tl;
  Service svc(FastOptions(tl, base::kMillisecond));
  svc.Open();
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      std::vector<std::shared_ptr<Job>> batch;
      for (int j = 0; j < kPerThread; ++j) {
        batch.push_back(std::make_shared<FakeJob>(fmt::format("t{}-{}", t, j), &tl));
      }
      svc.AddJobs(std::move(batch));
    });
  }
  for (auto& th : adders) th.join();
  ASSERT_TRUE(tl.WaitFor("LOG Finishing job: t0-4"));
  for (int t = 0; t < kThreads; ++t) {
    // The batches may run in any order, so the last job of every batch is awaited. Waits for jobs
    // that have already finished return at once.
    ASSERT_TRUE(tl.WaitFor(fmt::format("t{}-{}.Finish", t, kPerThread - 1)));
  }

  // One at a time: every Start is followed by that job's own Finish before
  // the next Start.
  std::vector<std::string> runs;
  std::string current;
  // Initialize entries come from the adding threads and may fall between another job's calls. They
  // match neither branch below and are passed over.
  for (const auto& e : tl.Calls()) {
    auto dot = e.find('.');
    // The names contain no dot, so "t3-2.Start" splits into "t3-2" and "Start".
    std::string job = e.substr(0, dot), op = e.substr(dot + 1);
    if (op == "Start") {
      EXPECT_EQ(current, "") << "started " << job << " while " << current << " ran";
      current = job;
      runs.push_back(job);
    } else if (op == "Status" || op == "Finish") {
      EXPECT_EQ(job, current);
      if (op == "Finish") current.clear();
    }
  }
  ASSERT_EQ(runs.size(), size_t{kThreads * kPerThread});
  // Each thread's jobs ran as one contiguous run, in argument order.
  for (size_t i = 0; i < runs.size(); i += kPerThread) {
    // Takes "t3" from "t3-0"; the next five runs must then be t3-0 to t3-4. This holds because
    // AddJobs appends a batch under one lock.
    std::string thread = runs[i].substr(0, runs[i].find('-'));
    for (int j = 0; j < kPerThread; ++j) {
      EXPECT_EQ(runs[i + j], fmt::format("{}-{}", thread, j));
    }
  }
}

// A job whose work is already pending or running is not queued again, from
// the same call, another call or many calls at once; once the runner is done
// with a job, its work may be queued again. Jobs without a key are never
// held back.
TEST(Service, TheSameWorkIsQueuedOnceWhilePendingOrRunning) {
  Timeline tl;
  Service svc(FastOptions(tl, base::kMillisecond));
  auto keyed = [&](std::string name, std::string key, std::vector<JobStatus> statuses = {S(Finished)}) {
    auto j = std::make_shared<FakeJob>(std::move(name), &tl, std::move(statuses));
    j->key = std::move(key);
    return j;
  };
  // Before the runner starts: every duplicate of a pending job is left out.
  svc.AddJobs({keyed("a1", "A"), keyed("b1", "B"), keyed("a2", "A"), keyed("free1", "")});
  constexpr int kThreads = 16;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      svc.AddJobs({keyed(fmt::format("a-{}", t), "A"), keyed(fmt::format("c-{}", t), "C"),
                   keyed(fmt::format("free-{}", t), "")});
    });
  }
  for (auto& th : adders) th.join();
  std::vector<std::string> initialized = tl.With("LOG Initializing job: ");
  // a1, b1, free1, one C job and every thread's free job.
  EXPECT_EQ(initialized.size(), 4u + kThreads) << ::testing::PrintToString(initialized);
  EXPECT_EQ(std::count_if(initialized.begin(), initialized.end(), [](const std::string& n) { return n[0] == 'a'; }),
            1);
  EXPECT_EQ(std::count_if(initialized.begin(), initialized.end(), [](const std::string& n) { return n[0] == 'c'; }),
            1);
  // One for "a2", 16 for the threads' "A" jobs and 15 for the "C" jobs that lost the race, 32 in
  // all.
  EXPECT_EQ(tl.With("LOG Already queued: ").size(), 1u + 2 * kThreads - 1);
  EXPECT_EQ(tl.With("a2.").size(), 0u);  // never initialised

  // The running job holds its key too; once it is finished, the same work
  // may be queued again.
  Service run(FastOptions(tl, base::kMillisecond));
  run.Open();
  std::promise<void> added;
  std::shared_future<void> added_done = added.get_future().share();
  auto first = keyed("first", "S", {S(Running), S(Finished)});
  // Holds the first poll until "again" has been offered, so that "first" is certain to be running
  // and holding its key then. Later polls pass straight through.
  first->on_status = [&] { (void)added_done.wait_for(base::testing::kTestWaitLimit); };
  run.AddJobs({first});
  ASSERT_TRUE(tl.WaitFor("LOG Starting job: first"));
  run.AddJobs({keyed("again", "S")});
  added.set_value();
  // The runner takes the next job once it is done with the first.
  run.AddJobs({keyed("next", "")});
  // The runner releases the key of "first" before it takes another job, so the start of "next"
  // proves that "S" is free again.
  ASSERT_TRUE(tl.WaitFor("next.Start"));
  run.AddJobs({keyed("later", "S")});
  EXPECT_TRUE(tl.WaitFor("later.Finish"));
  EXPECT_TRUE(tl.With("again.").empty());
  EXPECT_THAT(tl.With("LOG Already queued: "), ::testing::Contains("again"));
}

// Calls into jobs happen without the queue's lock, so a job that waits for
// another thread which itself needs the queue (a request listing jobs, an
// adder waiting for the store lock the job holds) does not deadlock.
TEST(Service, NoJobCallRunsUnderTheQueueLock) {
  Timeline tl;
  Service svc(FastOptions(tl));
  bool all_ready = true;
  std::mutex ready_mu;
  auto other_thread_uses_queue = [&](const char* where) {
    // The async policy is needed: a deferred task would start no thread, and the timed wait would
    // not report it as ready.
    auto done = std::async(std::launch::async, [&] {
      auto list = svc.JobList();
      svc.AddJobs({});
      return list.has_value();
    });
    bool ready = done.wait_for(base::testing::kTestWaitLimit) == std::future_status::ready;
    // The hooks run on the test's thread and on the runner, so the shared flag is written under a
    // mutex.
    std::lock_guard<std::mutex> lock(ready_mu);
    if (!ready) {
      ADD_FAILURE() << "queue blocked during " << where;
      all_ready = false;
    }
  };
  auto a = std::make_shared<FakeJob>("a", &tl, std::vector<JobStatus>{S(Running), S(Planned)});
  a->on_initialize = [&] { other_thread_uses_queue("Initialize"); };
  a->on_start = [&] { other_thread_uses_queue("Start"); };
  a->on_status = [&] { other_thread_uses_queue("Status"); };
  auto b = std::make_shared<FakeJob>("b", &tl, std::vector<JobStatus>{S(Running)});
  std::atomic<bool> marshal_checked{false};
  b->on_marshal = [&] {
    // The helper lists the jobs, which renders `b` again and re-enters this hook. The exchange
    // lets only the first entry through; otherwise the calls would nest without end.
    if (!marshal_checked.exchange(true)) other_thread_uses_queue("MarshalJSON");
  };
  svc.AddJobs({a, b});
  // Called before Open, while `b` is certain to be pending, so its MarshalJSON hook does run.
  EXPECT_TRUE(svc.JobList().has_value());
  svc.Open();
  // Reaching the first poll of `b` means that the Start and Status hooks of `a` have returned, so
  // the flag is no longer being written.
  ASSERT_TRUE(tl.WaitFor("b.Status"));
  EXPECT_TRUE(all_ready);
}

}  // namespace
}  // namespace jobs
