// The storage configuration: validation messages, the empty engine
// registry, the TOML keys and the package's error texts.
#include <string>

#include <gtest/gtest.h>

#include "kestrodb/tsdb/config.h"
#include "kestrodb/tsdb/engine.h"
#include "kestrodb/tsdb/errors.h"
#include "toml/decode.h"

namespace kestrodb::tsdb {
namespace {

// The expected texts fix the order of the checks: the first row lacks both directories, yet only
// Data.Dir is reported. No row expects success, since the registry holds no engine and even "tsm1"
// would be refused once both directories are set.
TEST(Config, ValidateReportsTheFirstProblem) {
  struct Case {
    std::string dir, wal, engine, want;
  };
  const Case cases[] = {
      {"", "", "tsm1", "Data.Dir must be specified"},
      {"", "/wal", "tsm1", "Data.Dir must be specified"},
      {"/data", "", "tsm1", "Data.WALDir must be specified"},
      {"/data", "/wal", "x", "unrecognized engine x"},
      {"/data", "/wal", "", "unrecognized engine "},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Dir = c.dir;
    cfg.WALDir = c.wal;
    cfg.Engine = c.engine;
    // For the last row the engine name is empty, so the message ends in the blank that precedes
    // the name.
    EXPECT_EQ(cfg.Validate().Text(), c.want);
  }
  EXPECT_TRUE(RegisteredEngines().empty());
}

TEST(Config, DecodesFromTOML) {
  Config cfg;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE demands success and
  // stops the test before unset fields are compared.
  ASSERT_FALSE(::toml::Unmarshal(R"(
dir = "/var/lib/data"
engine = "tsm1"
wal-dir = "/var/lib/wal"
wal-logging-enabled = true
query-log-enabled = true
cache-max-memory-size = 524288000
cache-snapshot-memory-size = 26214400
cache-snapshot-write-cold-duration = "1h0m0s"
compact-full-write-cold-duration = "24h"
max-points-per-block = 1000
trace-logging-enabled = true
)",
                                 &cfg));
  EXPECT_EQ(cfg.Dir, "/var/lib/data");
  EXPECT_EQ(cfg.Engine, "tsm1");
  EXPECT_EQ(cfg.WALDir, "/var/lib/wal");
  EXPECT_TRUE(cfg.WALLoggingEnabled && cfg.QueryLogEnabled && cfg.TraceLoggingEnabled);
  EXPECT_EQ(cfg.CacheMaxMemorySize, 524288000u);
  EXPECT_EQ(cfg.CacheSnapshotMemorySize, 26214400u);
  EXPECT_EQ(cfg.CacheSnapshotWriteColdDuration.String(), "1h0m0s");
  // The duration is written back in full form, so the input "24h" reads as "24h0m0s"; comparing
  // with the input text would fail.
  EXPECT_EQ(cfg.CompactFullWriteColdDuration.String(), "24h0m0s");
  EXPECT_EQ(cfg.MaxPointsPerBlock, 1000);
}

TEST(TsdbErrors, Texts) {
  struct Case {
    const base::Error* err;
    const char* text;
  };
  // The table holds pointers to the package's own error objects, so no copies are made and the
  // texts are read from the very values callers compare against.
  const Case cases[] = {
      {&ErrFormatNotFound, "format not found"},   {&ErrUnknownEngineFormat, "unknown engine format"},
      {&ErrFieldOverflow, "field overflow"},      {&ErrFieldTypeConflict, "field type conflict"},
      {&ErrFieldNotFound, "field not found"},     {&ErrFieldUnmappedID, "field ID not mapped"},
      {&ErrEngineClosed, "engine is closed"},     {&ErrShardDisabled, "shard is disabled"},
      {&ErrShardNotFound, "shard not found"},     {&ErrStoreClosed, "store is closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err->Text(), c.text);
}

}  // namespace
}  // namespace kestrodb::tsdb
