// The series index records: creation, lookups, shard assignment, dropping,
// statistics, the series encoding and the tag-set key.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrodb/services/meta/errors.h"
#include "kestrodb/tsdb/database_index.h"
#include "kestrodb/tsdb/internal/meta.pb.h"

namespace kestrodb::tsdb {
namespace {

using namespace std::string_literals;

// Builds a series that belongs to no index yet: its ID is 0 and it has no measurement.
std::shared_ptr<Series> series(std::string key, models::Tags tags = {}) {
  return std::make_shared<Series>(std::move(key), std::move(tags));
}

// Returns what the index holds for the key, which is the new series only if the key was unknown.
// The measurement is named separately because the index never derives it from the key.
std::shared_ptr<Series> add(DatabaseIndex& idx, std::string_view m, std::string key, models::Tags tags = {}) {
  return idx.CreateSeriesIndexIfNotExists(m, series(std::move(key), std::move(tags)));
}

// For results that come from unordered tables, so they can be compared with a fixed list.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Counters, table sizes and statistics agree.
void expectCounts(const DatabaseIndex& idx, std::int64_t measurements, std::int64_t seriesN) {
  // Sizes come from the tables and the other figures from the counters, so a change that updates
  // one and forgets the other fails here.
  EXPECT_EQ(idx.MeasurementSeriesCounts(), std::make_pair(measurements, seriesN));
  EXPECT_EQ(idx.stats().NumMeasurements.load(), measurements);
  EXPECT_EQ(idx.stats().NumSeries.load(), seriesN);
  EXPECT_EQ(idx.SeriesN(), seriesN);
}

TEST(DatabaseIndex, SeriesIDsGrowAndAreNeverReused) {
  DatabaseIndex idx("db");
  auto s1 = add(idx, "cpu", "cpu,host=a", {{"host", "a"}});
  auto s2 = add(idx, "cpu", "cpu,host=b", {{"host", "b"}});
  EXPECT_EQ(s1->id(), 1u);
  EXPECT_EQ(s2->id(), 2u);
  EXPECT_EQ(s1->measurement(), idx.Measurement("cpu"));
  idx.DropSeries({"cpu,host=b"});
  // The dropped series held the highest ID, 2, so an index that derived the next ID from its
  // present contents would give 2 again instead of 3.
  EXPECT_EQ(add(idx, "cpu", "cpu,host=c")->id(), 3u);

  // A known key gives the existing series; the one given stays untouched.
  auto again = series("cpu,host=a", {{"host", "zzz"}});
  // Compares pointers: the caller must get the very object already stored, not an equal one.
  EXPECT_EQ(idx.CreateSeriesIndexIfNotExists("cpu", again), s1);
  EXPECT_EQ(again->id(), 0u);
  EXPECT_EQ(again->measurement(), nullptr);
  expectCounts(idx, 1, 2);
}

TEST(DatabaseIndex, MeasurementNamesAreUnescapedOnlyOnCreation) {
  DatabaseIndex idx("db");
  auto m = idx.CreateMeasurementIndexIfNotExists("cpu\\,x");
  EXPECT_EQ(m->Name, "cpu,x");
  // Lookup takes the name literally, so the escaped spelling finds nothing although creation
  // accepted it.
  EXPECT_EQ(idx.Measurement("cpu\\,x"), nullptr);
  EXPECT_EQ(idx.Measurement("cpu,x"), m);
  EXPECT_EQ(idx.CreateMeasurementIndexIfNotExists("cpu,x"), m);
  // A series names its measurement escaped, too.
  EXPECT_EQ(add(idx, "cpu\\,x", "cpu\\,x,host=a")->measurement(), m);

  auto other = idx.CreateMeasurementIndexIfNotExists("mem");
  // Three results from four names: "nope" is skipped without leaving a null, and "mem" appears at
  // both of its places.
  auto byName = idx.MeasurementsByName({"mem", "nope", "cpu,x", "mem"});
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName[0], other);
  EXPECT_EQ(byName[1], m);
  EXPECT_EQ(byName[2], other);
  EXPECT_EQ(idx.Measurements().size(), 2u);
  expectCounts(idx, 2, 1);
}

TEST(DatabaseIndex, UnassignShardDropsSeriesThenMeasurement) {
  DatabaseIndex idx("db");
  add(idx, "cpu", "cpu,host=a", {{"host", "a"}});
  add(idx, "mem", "mem,host=a", {{"host", "a"}});
  idx.AssignShard("cpu,host=a", 1);
  idx.AssignShard("cpu,host=a", 2);
  idx.AssignShard("mem,host=a", 2);
  idx.AssignShard("nope", 1);  // absent: nothing
  // Now cpu holds shards 1 and 2 and mem holds shard 2, so shard 2 counts two series and shard 1
  // counts one.
  EXPECT_EQ(idx.SeriesShardN(2), 2);
  EXPECT_EQ(idx.SeriesShardN(1), 1);

  idx.UnassignShard("cpu,host=a", 3);  // not assigned: nothing changes
  // Shard 2 is still assigned, so the series and its measurement must both stay.
  idx.UnassignShard("cpu,host=a", 1);
  ASSERT_NE(idx.Series("cpu,host=a"), nullptr);
  expectCounts(idx, 2, 2);

  // The last shard goes, which takes the series out of the index and then the emptied measurement,
  // leaving only mem.
  idx.UnassignShard("cpu,host=a", 2);
  EXPECT_EQ(idx.Series("cpu,host=a"), nullptr);
  EXPECT_EQ(idx.Measurement("cpu"), nullptr);
  expectCounts(idx, 1, 1);
  auto stats = idx.Statistics({});
  EXPECT_EQ(stats[0].Values["numSeries"], models::Value(std::int64_t{1}));
  EXPECT_EQ(stats[0].Values["numMeasurements"], models::Value(std::int64_t{1}));

  // Only mem's series is left and shard 2 is its only one, so removing the shard empties the whole
  // index.
  idx.RemoveShard(2);
  expectCounts(idx, 0, 0);
}

TEST(DatabaseIndex, DropSeriesAndMeasurement) {
  DatabaseIndex idx("db");
  for (const char* h : {"a", "b", "c"}) add(idx, "cpu", "cpu,host="s + h, {{"host", h}});
  add(idx, "mem", "mem,host=a", {{"host", "a"}});
  add(idx, "mem", "mem,host=b", {{"host", "b"}});

  // Of three keys just one removal may be counted, taking five series to four; mem keeps host=b
  // and therefore stays.
  idx.DropSeries({"mem,host=a", "mem,host=a", "nope"});  // repeated key: removed once
  expectCounts(idx, 2, 4);
  idx.DropSeries({"mem,host=b"});  // the last series takes its measurement along
  EXPECT_EQ(idx.Measurement("mem"), nullptr);
  expectCounts(idx, 1, 3);

  idx.DropMeasurement("nope");
  // Takes the other removal path: three series leave through their measurement in one call, and
  // the counter must fall by all three.
  idx.DropMeasurement("cpu");
  EXPECT_TRUE(idx.SeriesKeys().empty());
  expectCounts(idx, 0, 0);
}

TEST(DatabaseIndex, LookupsAndTags) {
  DatabaseIndex idx("db");
  // Added first and so given ID 1; the next series gets ID 2. The lookups by ID below rely on this
  // order.
  auto s = add(idx, "cpu", "cpu,host=a,region=east", {{"host", "a"}, {"region", "east"}});
  add(idx, "cpu", "cpu,host=b", {{"host", "b"}});
  EXPECT_EQ(sorted(idx.SeriesKeys()), (std::vector<std::string>{"cpu,host=a,region=east", "cpu,host=b"}));
  ASSERT_NE(idx.TagsForSeries("cpu,host=b"), nullptr);
  EXPECT_EQ(*idx.TagsForSeries("cpu,host=b"), (models::Tags{{"host", "b"}}));
  EXPECT_EQ(idx.TagsForSeries("nope"), nullptr);

  auto m = idx.Measurement("cpu");
  EXPECT_EQ(m->TagKeys(), (std::vector<std::string>{"host", "region"}));
  EXPECT_EQ(sorted(m->TagValues("host")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(m->TagValues("zone").empty());
  EXPECT_TRUE(m->HasTagKey("region"));
  EXPECT_FALSE(m->HasTagKey("zone"));
  EXPECT_EQ(m->SeriesByID(1), s);
  EXPECT_EQ(m->SeriesByID(9), nullptr);
  // An unknown ID keeps its place as a null here, so results line up with the IDs asked for,
  // whereas AppendSeriesKeysByID below leaves it out.
  auto slice = m->SeriesByIDSlice({2, 9, 1});
  ASSERT_EQ(slice.size(), 3u);
  EXPECT_EQ(slice[1], nullptr);
  EXPECT_EQ(slice[2], s);
  EXPECT_EQ(m->AppendSeriesKeysByID({"x"}, {2, 9, 1}),
            (std::vector<std::string>{"x", "cpu,host=b", "cpu,host=a,region=east"}));

  // Set twice on purpose: the name must be listed once.
  m->SetFieldName("value");
  m->SetFieldName("value");
  EXPECT_TRUE(m->HasField("value"));
  EXPECT_EQ(m->FieldNames(), (std::vector<std::string>{"value"}));
  EXPECT_EQ(m->MarshalJSON(), "{\"name\":\"cpu\"}");
}

TEST(Measurement, AddAndDropKeepListsSortedAndPruned) {
  // Series 1..5 get their IDs from an index; a fresh measurement then
  // receives 5, 3 and 4 in that order.
  DatabaseIndex idx("db");
  std::vector<std::shared_ptr<Series>> all;
  for (int i = 1; i <= 5; ++i) {
    // Only series 4 has host=x, so dropping it later must remove that value while "y" remains. The
    // keys do not contain the measurement name, which the index accepts.
    all.push_back(add(idx, "cpu", "k" + std::to_string(i), {{"host", i == 4 ? "x" : "y"}}));
  }
  Measurement fresh("cpu");
  // IDs start at 1 and the vector at 0, hence id - 1. Adding 5 before 3 and 4 forces insertion in
  // the middle of the list, not just at its end.
  for (int id : {5, 3, 4}) EXPECT_TRUE(fresh.AddSeries(all[id - 1]));
  EXPECT_FALSE(fresh.AddSeries(all[2]));  // ID 3 again
  EXPECT_EQ(fresh.SeriesIDsAll(), (SeriesIDs{3, 4, 5}));

  // Position 3 holds ID 4. Its removal leaves IDs 3 and 5 and must also take the value "x" out of
  // the tag table.
  fresh.DropSeries(all[3]);  // the only series with host=x
  EXPECT_EQ(fresh.SeriesIDsAll(), (SeriesIDs{3, 5}));
  EXPECT_EQ(fresh.TagValues("host"), (std::vector<std::string>{"y"}));
  fresh.DropSeries(all[3]);  // absent: nothing
  fresh.DropSeries(all[2]);
  // With the last holder of host=y gone, the key itself must vanish, not stay behind with no
  // values.
  fresh.DropSeries(all[4]);
  EXPECT_FALSE(fresh.HasSeries());
  EXPECT_FALSE(fresh.HasTagKey("host"));  // no empty value table is left
  EXPECT_TRUE(fresh.TagKeys().empty());
}

TEST(DatabaseIndex, Statistics) {
  DatabaseIndex idx("db1");
  add(idx, "cpu", "cpu,host=a");
  struct Case {
    models::Tags caller, want;
  };
  const Case cases[] = {
      {{}, {{"database", "db1"}}},
      {{{"database", "x"}, {"engine", "y"}}, {{"database", "x"}, {"engine", "y"}}},
  };
  // In the second case the caller supplies its own "database" tag, which replaces "db1" while the
  // extra tag is kept.
  for (const Case& c : cases) {
    auto stats = idx.Statistics(c.caller);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].Name, "database");
    EXPECT_EQ(stats[0].Tags, c.want);
    EXPECT_EQ(stats[0].Values.at("numSeries"), models::Value(std::int64_t{1}));
    EXPECT_EQ(stats[0].Values.at("numMeasurements"), models::Value(std::int64_t{1}));
  }
}

TEST(Series, EncodingRoundTripsAndRefusesMissingFields) {
  Series s("cpu,host=a", {{"host", "a"}, {"region", "east"}});
  s.AssignShard(7);
  auto bytes = s.MarshalBinary();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();

  Series back;
  // The returned error tests true on failure, so false here means the bytes were decoded.
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  EXPECT_EQ(back.Key, s.Key);
  EXPECT_EQ(back.Tags, s.Tags);
  EXPECT_EQ(back.ShardN(), 0u);  // shards are not encoded

  // No tags: an empty table. A repeated tag key keeps its later value.
  ::meta::Series pb;
  pb.set_key("k");
  // The series still holds two tags from the decoding above, so an empty table afterwards shows
  // that decoding replaces the tags and does not merge them.
  ASSERT_FALSE(back.UnmarshalBinary(pb.SerializeAsString()));
  EXPECT_TRUE(back.Tags.empty());
  for (const char* v : {"1", "2"}) {
    auto* t = pb.add_tags();
    t->set_key("a");
    t->set_value(v);
  }
  ASSERT_FALSE(back.UnmarshalBinary(pb.SerializePartialAsString()));
  EXPECT_EQ(back.Tags, (models::Tags{{"a", "2"}}));

  // A tag without its value, a series without its key, and bytes that are
  // no message at all: an error, and the series as it was.
  ::meta::Series noValue;
  // A valid key that differs from the present one: a decoder that stored the key before checking
  // the tags would leave "other" behind.
  noValue.set_key("other");
  noValue.add_tags()->set_key("a");
  ::meta::Series noKey;
  // The partial form is needed because it writes a message without checking that required fields
  // are set.
  for (const std::string& bad : {noValue.SerializePartialAsString(), noKey.SerializePartialAsString(), "\xff"s}) {
    base::Error err = back.UnmarshalBinary(bad);
    EXPECT_TRUE(err);
    EXPECT_EQ(back.Key, "k");
    EXPECT_EQ(back.Tags, (models::Tags{{"a", "2"}}));
  }
  EXPECT_TRUE(back.UnmarshalBinary(noKey.SerializePartialAsString()).Is(services::meta::ErrMissingRequiredField));
}

// The first case lists b before a, and the map puts them in key order, so equal tag tables give
// equal keys however they were filled.
TEST(MarshalTags, Keys) {
  struct Case {
    std::map<std::string, std::string> tags;
    std::string key;
  };
  const Case cases[] = {
      {{{"b", "2"}, {"a", "1"}}, "a|b|1|2"},
      {{{"a", ""}}, "a|"},
      {{}, ""},
      {{{"a,b", "x y"}, {"c", "="}}, "a,b|c|x y|="},  // nothing escaped
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalTags(c.tags), c.key);
}

}  // namespace
}  // namespace kestrodb::tsdb
