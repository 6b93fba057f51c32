// Several threads hammer one index and one field catalogue at once. Run it
// under ThreadSanitizer with scripts/tsan.sh; in the ordinary suite it still
// checks that the index comes out consistent.
#include <atomic>
#include <barrier>
#include <latch>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrodb/tsdb/database_index.h"
#include "kestrodb/tsdb/errors.h"
#include "kestrodb/tsdb/measurement_fields.h"

namespace kestrodb::tsdb {
namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 1500;

// Every invariant that concurrent creators and droppers could break.
void expectConsistent(const DatabaseIndex& idx) {
  std::int64_t seriesN = 0;
  std::uint64_t maxID = 0;
  for (const auto& m : idx.Measurements()) {
    EXPECT_EQ(idx.Measurement(m->Name), m);
    const SeriesIDs ids = m->SeriesIDsAll();
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << m->Name;
    for (const auto& s : m->SeriesByIDSlice(ids)) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(idx.Series(s->Key), s) << s->Key;  // no series only its measurement knows
      EXPECT_EQ(s->measurement(), m);
      maxID = std::max(maxID, s->id());
      for (const auto& [k, v] : s->Tags) {
        EXPECT_TRUE(m->HasTagKey(k));
      }
    }
    seriesN += static_cast<std::int64_t>(ids.size());
  }
  // Every series of the index stands in a measurement the index holds.
  for (const std::string& key : idx.SeriesKeys()) {
    auto s = idx.Series(key);
    ASSERT_NE(s, nullptr);
    auto m = s->measurement();
    ASSERT_NE(m, nullptr) << key;
    EXPECT_EQ(idx.Measurement(m->Name), m) << key;
    EXPECT_EQ(m->SeriesByID(s->id()), s) << key;
  }
  EXPECT_EQ(seriesN, idx.SeriesN());
  auto [mn, sn] = idx.MeasurementSeriesCounts();
  EXPECT_EQ(idx.stats().NumMeasurements.load(), mn);
  EXPECT_EQ(idx.stats().NumSeries.load(), sn);
}

TEST(IndexConcurrency, CreatorsAndDroppersKeepTheIndexConsistent) {
  DatabaseIndex idx("db");
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Few measurements with one or two series each, so that threads
        // meet on them and measurements come and go all the time.
        const std::string m = "m" + std::to_string((i + t) % 3);
        const std::string host = "h" + std::to_string(i % 2 * (t % 2));
        const std::string key = m + ",host=" + host;
        auto s = idx.CreateSeriesIndexIfNotExists(m, std::make_shared<Series>(key, models::Tags{{"host", host}}));
        const std::uint64_t shard = static_cast<std::uint64_t>(t % 2 + 1);
        idx.AssignShard(key, shard);
        (void)s->measurement();  // read while others drop
        switch ((i + t) % 6) {
          case 0:
          case 1: idx.UnassignShard(key, shard); break;
          case 2: idx.DropSeries({key}); break;
          case 3: idx.RemoveShard(shard); break;
          case 4: if (i % 50 == 0) idx.DropMeasurement(m); break;
          default: break;
        }
        if (auto mm = idx.Measurement(m)) {
          mm->SetFieldName("f" + std::to_string(i % 4));
          (void)mm->TagValues("host");
        }
        (void)idx.SeriesShardN(shard);
        (void)idx.Statistics({});
      }
    });
  }
  for (auto& th : threads) th.join();
  expectConsistent(idx);

  // Dropping whatever is left leaves an empty index with zero counters.
  for (const auto& m : idx.Measurements()) idx.DropMeasurement(m->Name);
  EXPECT_EQ(idx.MeasurementSeriesCounts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(idx.stats().NumSeries.load(), 0);
  EXPECT_EQ(idx.stats().NumMeasurements.load(), 0);
}

// One thread removes the last series of a measurement (which takes the
// measurement along) while another adds a series to it: whichever wins, the
// new series must end up in a measurement the index holds. Many short
// episodes, each checked once both threads are done.
TEST(IndexConcurrency, DropOfAnEmptiedMeasurementRacesWithANewSeries) {
  constexpr int kEpisodes = 3000;
  std::unique_ptr<DatabaseIndex> idx;
  // Each episode: the main thread sets up, all three meet at the barrier,
  // the two workers race, all three meet again, the main thread checks.
  std::barrier sync(3);
  auto worker = [&](bool dropper) {
    for (int e = 0; e < kEpisodes; ++e) {
      sync.arrive_and_wait();
      if (dropper) {
        idx->UnassignShard("cpu,host=a", 1);
      } else {
        idx->CreateSeriesIndexIfNotExists("cpu",
                                          std::make_shared<Series>("cpu,host=b", models::Tags{{"host", "b"}}));
      }
      sync.arrive_and_wait();
    }
  };
  std::thread dropper(worker, true), creator(worker, false);
  int failures = 0;
  for (int e = 0; e < kEpisodes; ++e) {
    idx = std::make_unique<DatabaseIndex>("db");
    idx->CreateSeriesIndexIfNotExists("cpu", std::make_shared<Series>("cpu,host=a", models::Tags{{"host", "a"}}));
    idx->AssignShard("cpu,host=a", 1);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    auto b = idx->Series("cpu,host=b");
    auto m = idx->Measurement("cpu");
    const bool ok = b != nullptr && m != nullptr && b->measurement() == m && m->SeriesByID(b->id()) == b &&
                    idx->MeasurementSeriesCounts() == std::make_pair(std::int64_t{1}, std::int64_t{1}) &&
                    idx->stats().NumSeries.load() == 1 && idx->stats().NumMeasurements.load() == 1;
    if (!ok && failures++ == 0) ADD_FAILURE() << "the new series was lost in episode " << e;
  }
  dropper.join();
  creator.join();
  EXPECT_EQ(failures, 0);
}

TEST(IndexConcurrency, ConcurrentFieldCreatorsAgreeOnOneType) {
  for (int round = 0; round < 50; ++round) {
    MeasurementFields mf;
    std::latch start(kThreads);
    std::atomic<int> created{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto type = t % 2 == 0 ? kestroql::TypeFloat : kestroql::TypeInteger;
        start.arrive_and_wait();
        base::Error err = mf.CreateFieldIfNotExists("value", type, false);
        if (!err) {
          ++created;
        } else if (err == ErrFieldTypeConflict) {
          ++conflicts;
        }
        for (int i = 0; i < 20; ++i) (void)mf.CreateFieldIfNotExists("f" + std::to_string(i), type, false);
      });
    }
    for (auto& th : threads) th.join();
    // Exactly the threads that asked for the winning type succeed.
    const auto winner = mf.Field("value")->Type;
    EXPECT_EQ(created.load(), kThreads / 2) << "winner " << winner;
    EXPECT_EQ(conflicts.load(), kThreads / 2);
    EXPECT_EQ(mf.size(), 21u);
    // IDs stay unique.
    std::set<int> ids;
    for (const auto& [name, type] : mf.FieldSet()) ids.insert(mf.Field(name)->ID);
    EXPECT_EQ(ids.size(), 21u);
  }
}

}  // namespace
}  // namespace kestrodb::tsdb
