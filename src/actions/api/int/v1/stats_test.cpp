/*
 * Checks the parts of the statistics code that need no cluster: size texts, address rewriting and
 * the quoting in statements. Each test compares results with literal expectations, so a change in
 * wording or format shows up here.
 */
#include "actions/api/int/v1/stats.h"

#include <gtest/gtest.h>

namespace actions::api::int_::v1 {
namespace {

TEST(SizeText, UnitsAndDecimals) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {1, "1B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1K"},
      {1536, "1.5K"},
      {1048575, "1024K"},  // one decimal rounds up into the next unit's size
      {1048576, "1M"},
      {1572864, "1.5M"},
      {3ULL << 30, "3G"},
      {(1ULL << 40) * 2 + (1ULL << 39), "2.5T"},
      {(1ULL << 50), "1024T"},
  };
  // Streaming the byte count names the failing case, since the cases share one line.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST(DataNodes, RewrittenToTheirHTTPPort) {
  using dravenite::meta::control::DataNode;
  auto out = dataToHTTPPort({
      DataNode{.TCPAddr = "10.0.0.5:8088", .HTTPAddr = "10.0.0.5:9999", .ID = 4, .Status = "joined"},
      DataNode{.TCPAddr = "no-port", .ID = 5},
      DataNode{.TCPAddr = "[::1]:8088", .ID = 6},
      DataNode{.TCPAddr = "a:b:c", .ID = 7},
      DataNode{.TCPAddr = "host:", .ID = 8},
  });
  // "no-port" has no colon and "a:b:c" has two, so both are dropped and the results hold IDs 4, 6
  // and 8 in input order.
  ASSERT_EQ(out.size(), 3u);
  // Comparing the whole struct also proves that the HTTP address and status were not carried over.
  EXPECT_EQ(out[0], (DataNode{.TCPAddr = "10.0.0.5:8086", .ID = 4}));
  EXPECT_EQ(out[1].TCPAddr, "[::1]:8086");
  EXPECT_EQ(out[2].TCPAddr, "host:8086");
}

TEST(Statements, NamesAreQuotedNotPasted) {
  EXPECT_EQ(MeasurementsAndSeriesStatement("db1"),
            "select last(numMeasurements) as \"measurements\", last(numSeries) as \"series\" from \"database\" "
            "where nodeID = 'cluster' and \"database\" = 'db1'");
  // The quotes inside the name must come out escaped, or the first would end the literal.
  EXPECT_EQ(DiskBytesStatement("x' or '1'='1"),
            "select last(diskBytes) AS \"diskBytes\", \"id\" AS \"shard_id\" from \"shard\" where \"database\" = "
            "'x\\' or \\'1\\'=\\'1' group by nodeID");
}

}  // namespace
}  // namespace actions::api::int_::v1
