/*
 * Runs shard-copy jobs against an in-memory cluster and a migrated store, once for each store
 * dialect. The tests move the fake along by ending copies, editing its running list or setting its
 * errors, then compare three things: the state in memory, the state in the row, and the ordered
 * list of calls the cluster received. The state in memory and the one in the row are checked apart
 * because they may differ on purpose, as after Status. One test lets the real job queue drive two
 * moves, and the last one works without a store at all.
 */
#include "models/copy_shard_job.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/wait_test_util.h"
#include "jobs/service.h"
#include "models/mapper.h"
#include "models/shard_fakes_test_util.h"
#include "models/store_test_util.h"

namespace models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeCluster;
using testing::FakeManager;

class CopyShardJobTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFailure()) return;
    Migrate();
    cluster_ = std::make_shared<FakeCluster>();
    cluster_->AddShard(12, 2, {"node1:8088"});
  }

  // Builds a job that has no row until the test calls Initialize. A null manager means the shared
  // cluster_, so a job without any manager cannot be made here.
  std::shared_ptr<CopyShardJob> Task(bool true_copy, std::shared_ptr<ShardManager> manager = nullptr,
                                     std::uint64_t shard = 12) {
    CopyShardTask t;
    t.Source = "node1:8088";
    t.Dest = "node2:8088";
    t.ShardID = shard;
    t.TrueCopy = true_copy;
    t.Client = manager ? manager : cluster_;
    return std::make_shared<CopyShardJob>(t, store_.shared());
  }

  // The stored state of the task's row.
  std::string StoredState(const CopyShardJob& job) {
    // Stays in place when the query finds nothing or fails, since an ASSERT inside the lambda
    // leaves only the lambda.
    std::string state = "<no row>";
    InTx([&](Tx& tx) {
      auto rows = All<CopyShardTask>(tx, "id = ?", {job.Task().ID});
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      if (!rows->empty()) state = std::to_string((*rows)[0].State);
    });
    return state;
  }

  std::shared_ptr<FakeCluster> cluster_;
};

TEST_P(CopyShardJobTest, MoveRunsThroughItsStatesAndRemovesTheSourceOnlyOnceTheDestinationOwnsTheShard) {
  auto job = Task(/*true_copy=*/false);
  EXPECT_EQ(job->String(), "Copying shard 12 from node1:8088 to node2:8088");
  ASSERT_FALSE(job->Initialize());
  EXPECT_NE(job->Task().ID, 0);
  // The row holds the state number as decimal text: 0 on insert, then 2 for Running, 3 for
  // Finished and 4 for Failed.
  EXPECT_EQ(StoredState(*job), "0");

  ASSERT_FALSE(job->Start());
  EXPECT_EQ(StoredState(*job), "2");
  EXPECT_THAT(cluster_->Calls(), ElementsAre("CopyShard node1:8088 node2:8088 12"));

  jobs::JobStatus st = job->Status();
  EXPECT_EQ(st.state, jobs::Running);
  EXPECT_FALSE(st.err);
  // Status changes the state in memory only.
  EXPECT_EQ(StoredState(*job), "2");

  cluster_->EndCopyLocked(12, /*landed=*/true);
  EXPECT_EQ(job->Status().state, jobs::Planned);
  EXPECT_EQ(job->Task().State, jobs::Planned);

  ASSERT_FALSE(job->Finish());
  EXPECT_EQ(StoredState(*job), "3");
  // The exact list also shows that neither the status polls nor the shard listing made by Finish
  // are recorded as calls.
  EXPECT_THAT(cluster_->Calls(), ElementsAre("CopyShard node1:8088 node2:8088 12", "RemoveShard node1:8088 12"));
}

TEST_P(CopyShardJobTest, FinishKeepsTheSourceWhenTheCopyCannotBeConfirmed) {
  struct Case {
    const char* name;
    bool true_copy;
    bool landed;               // the copy ended on the destination
    bool shard_list_fails;     // ShowShards errors during Finish
    bool manager_only;         // the client cannot list shards
    const char* stored;        // state written by Finish
    base::Error want;          // error Finish returns (checked with Is), empty: none
  };
  const base::Error kListDown = base::Error::New("show-shards: timed out");
  // The last case expects 3 although nothing landed: without a shard list a plain copy has nothing
  // to check, and no source is at stake. The same client makes a move end in 4.
  const Case cases[] = {
      {"move, copy vanished", false, false, false, false, "4", kErrShardNotCopied},
      {"move, shard list unreadable", false, true, true, false, "4", kListDown},
      {"move, client cannot list shards", false, true, false, true, "4", kErrCannotConfirmCopy},
      {"copy, landed", true, true, false, false, "3", {}},
      {"copy, vanished", true, false, false, false, "4", kErrShardNotCopied},
      {"copy, client cannot list shards", true, false, false, true, "3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cluster for each case keeps calls, owners and injected errors from leaking into the
    // next one.
    cluster_ = std::make_shared<FakeCluster>();
    cluster_->AddShard(12, 2, {"node1:8088"});
    std::shared_ptr<FakeManager> manager_only;
    if (c.manager_only) {
      manager_only = std::make_shared<FakeManager>();
    }
    // Refers to whichever fake the job talks to, so the steps below work on the right running list
    // and call list.
    FakeManager& manager = manager_only ? *manager_only : *cluster_;
    auto job = Task(c.true_copy, manager_only);
    ASSERT_FALSE(job->Initialize());
    ASSERT_FALSE(job->Start());
    if (!c.manager_only) cluster_->EndCopyLocked(12, c.landed);
    // The plain manager gets no EndCopyLocked call, so its copy is ended by emptying the list;
    // Status then gives Planned in every case.
    manager.running.clear();
    if (c.shard_list_fails) cluster_->show_shards_err = kListDown;
    ASSERT_EQ(job->Status().state, jobs::Planned);

    base::Error err = job->Finish();
    if (c.want) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(c.want)) << err.Text();
      // Only a move has a source to keep, so only its error carries this text.
      if (!c.true_copy) {
        EXPECT_THAT(err.Text(), ::testing::HasSubstr("source copy on node1:8088 kept"));
      }
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(StoredState(*job), c.stored);
    // Holds for the successful cases too, because both of them are plain copies.
    for (const auto& call : manager.Calls()) EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("RemoveShard")));
  }
}

TEST_P(CopyShardJobTest, StatusMatchesSourceDestinationAndShard) {
  // No Initialize is needed, as Status never touches the store.
  auto job = Task(false);
  namespace control = dravenite::meta::control;
  // Sets just the three fields that the job compares.
  auto copy = [](std::string src, std::string dst, std::uint64_t id) {
    control::CopyShardStatus c;
    c.Source = std::move(src);
    c.Dest = std::move(dst);
    c.ShardID = id;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<control::CopyShardStatus> running;
    jobs::JobState want;
  };
  const Case cases[] = {
      {"nothing running", {}, jobs::Planned},
      {"another copy first, this one second",
       {copy("node3:8088", "node4:8088", 7), copy("node1:8088", "node2:8088", 12)},
       jobs::Running},
      {"same shard and source, other destination", {copy("node1:8088", "node3:8088", 12)}, jobs::Planned},
      {"same nodes, other shard", {copy("node1:8088", "node2:8088", 13)}, jobs::Planned},
  };
  for (const auto& c : cases) {
    cluster_->running = c.running;
    jobs::JobStatus st = job->Status();
    EXPECT_EQ(st.state, c.want) << c.name;
    EXPECT_FALSE(st.err) << c.name;
  }

  const base::Error down = base::Error::New("partial response");
  cluster_->status_err = down;
  jobs::JobStatus st = job->Status();
  EXPECT_EQ(st.state, jobs::Unknown);
  // The cluster's error comes through Poll unwrapped, so it can be compared directly.
  EXPECT_EQ(st.err, down);
  EXPECT_EQ(job->Task().State, jobs::Unknown);
}

TEST_P(CopyShardJobTest, JSONShowsTheLiveStatusWithoutChangingTheTask) {
  // The largest 64-bit value, 2^64 - 1, would lose digits if it passed through a double and turn
  // into -1 if it were printed as signed.
  auto job = Task(false, nullptr, 18446744073709551615ull);
  EXPECT_EQ(*job->MarshalJSON(), R"({"source":"node1:8088","dest":"node2:8088","id":18446744073709551615,"status":"Planned"})");
  // Positional initialisation: source and destination come first, and the shard ID is the fifth
  // field.
  cluster_->running.push_back({"node1:8088", "node2:8088", "", "", 18446744073709551615ull, 0, 0, {}});
  EXPECT_EQ(*job->MarshalJSON(), R"({"source":"node1:8088","dest":"node2:8088","id":18446744073709551615,"status":"Running"})");
  cluster_->status_err = base::Error::New("unreachable");
  EXPECT_EQ(*job->MarshalJSON(), R"({"source":"node1:8088","dest":"node2:8088","id":18446744073709551615,"status":"Unknown"})");
  // Still the initial state after three different answers, because MarshalJSON uses Poll and not
  // Status.
  EXPECT_EQ(job->Task().State, 0);

  // The stored shard ID keeps all 64 bits.
  ASSERT_FALSE(job->Initialize());
  InTx([&](Tx& tx) {
    auto row = First<CopyShardTask>(tx, "id = ?", {job->Task().ID});
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    EXPECT_EQ(row->ShardID, 18446744073709551615ull);
    EXPECT_EQ(row->Source, "node1:8088");
    EXPECT_EQ(row->Dest, "node2:8088");
  });
}

TEST_P(CopyShardJobTest, StoreFailuresStopTheJobBeforeTheClusterIsAsked) {
  auto job = Task(false);
  ASSERT_FALSE(job->Initialize());
  cluster_->EndCopyLocked(12, true);
  // With node2 listed as an owner, Finish passes its confirmation and fails only at the store
  // write, which is the step under test.
  cluster_->shards[0].Owners.push_back({0, "node2:8088"});
  InTx([&](Tx& tx) { ASSERT_FALSE(tx.Exec("DROP TABLE copy_shard_tasks")); });

  EXPECT_TRUE(job->Start());
  EXPECT_EQ(job->Task().State, jobs::Running);  // set in memory before the write
  EXPECT_TRUE(job->Finish());
  EXPECT_TRUE(job->Stop());
  EXPECT_THAT(cluster_->Calls(), IsEmpty());
}

TEST_P(CopyShardJobTest, FailedInsertLeavesTheTaskFailedWithoutARow) {
  InTx([&](Tx& tx) { ASSERT_FALSE(tx.Exec("DROP TABLE copy_shard_tasks")); });
  auto job = Task(false);
  EXPECT_TRUE(job->Initialize());
  EXPECT_EQ(job->Task().State, jobs::Failed);
  // Zero shows that no ID was taken over from the failed insert.
  EXPECT_EQ(job->Task().ID, 0);
  EXPECT_THAT(job->DebugString(), ::testing::HasSubstr("State:4"));
}

TEST_P(CopyShardJobTest, StopRecordsFailureAndKillsTheCopy) {
  auto job = Task(false);
  ASSERT_FALSE(job->Initialize());
  ASSERT_FALSE(job->Start());
  ASSERT_FALSE(job->Stop());
  EXPECT_EQ(StoredState(*job), "4");
  EXPECT_THAT(cluster_->Calls(),
              ElementsAre("CopyShard node1:8088 node2:8088 12", "KillCopyShard node1:8088 node2:8088 12"));
}

TEST_P(CopyShardJobTest, TaskWithoutManagerFailsWhenStarted) {
  CopyShardTask t;
  t.Source = "a:8088";
  t.Dest = "b:8088";
  t.ShardID = 1;
  // Built directly because the Task helper would fill in cluster_ for the missing manager.
  CopyShardJob job(t, store_.shared());
  ASSERT_FALSE(job.Initialize());
  EXPECT_EQ(job.Start(), kErrNoShardManager);
  EXPECT_EQ(StoredState(job), "4");
  EXPECT_EQ(job.Status().err, kErrNoShardManager);
  EXPECT_TRUE(job.SubJobs().empty());
}

// The queue drives two tasks: a move whose copy vanishes without reaching its
// destination (nothing may be removed), then a move that lands.
TEST_P(CopyShardJobTest, QueueDrivesFailedAndFinishedMoves) {
  cluster_->AddShard(13, 2, {"node1:8088"});
  // Each copy runs for two polls, then ends: shard 12 vanishes, 13 lands.
  int polls = 0;
  // Polls count only while a copy is running: count 2 ends shard 12 without landing it, and count
  // 4 ends shard 13 on its destination.
  cluster_->on_poll = [&polls](FakeManager& m) {
    auto& c = static_cast<FakeCluster&>(m);
    if (c.running.empty()) return;
    if (++polls % 2 == 0) c.EndCopyLocked(c.running.front().ShardID, c.running.front().ShardID == 13);
  };
  jobs::ServiceOptions opts;
  opts.check_rate = 5 * base::kMillisecond;
  opts.log_sink = [](std::string_view) {};
  auto a = Task(false, nullptr, 12);
  auto b = Task(false, nullptr, 13);
  {
    jobs::Service queue(opts);
    // The order given here is the order of the CopyShard calls expected at the end.
    queue.AddJobs({a, b});
    queue.Open();
    // The job list and log lines read the jobs while the runner drives them.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        (void)queue.MarshalJSON();
        (void)a->DebugString();
        (void)b->Task();
      }
    });
    // EXPECT and not ASSERT: returning early would destroy a joinable thread, which terminates the
    // process. Finish stores 3 before it asks for the removal, so the calls are checked only after
    // the queue's scope has ended.
    EXPECT_TRUE(base::testing::Eventually([&] { return StoredState(*b) == "3"; }));
    done = true;
    // The reader uses the queue, so it must be finished before the queue is destroyed.
    reader.join();
  }
  EXPECT_EQ(StoredState(*a), "4");
  EXPECT_EQ(StoredState(*b), "3");
  EXPECT_THAT(cluster_->Calls(), ElementsAre("CopyShard node1:8088 node2:8088 12", "CopyShard node1:8088 node2:8088 13",
                                             "RemoveShard node1:8088 13"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CopyShardJobTest, KQ_ALL_DIALECTS, testing::DialectParamName);

// Swaps out the global DB, so the checks are EXPECTs: a fatal one would return before DB is
// restored for later tests.
TEST(CopyShardJob, UsesTheProcessStoreWhenGivenNone) {
  std::shared_ptr<Connection> saved = DB;
  DB.reset();
  CopyShardTask t;
  t.ShardID = 1;
  CopyShardJob job(t);
  EXPECT_EQ(job.Initialize(), kErrNoStore);
  EXPECT_EQ(job.Task().State, jobs::Failed);
  DB = saved;
}

}  // namespace
}  // namespace models
