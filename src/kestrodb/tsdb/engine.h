// Engine: the interface a storage engine offers, and the process-wide
// registry of engine formats (format name -> constructor).
//
// This system has no engine: the registry is created empty during static
// initialisation and nothing registers into it, so RegisteredEngines() is
// empty and every storage configuration naming an engine fails validation.
//
// Thread safety: the registry is never written after start-up and may be
// read from any thread; engines say themselves how they may be used.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kestrodb/models/point.h"
#include "kestrodb/models/statistic.h"
#include "kestrodb/services/meta/time.h"
#include "kestrodb/tsdb/config.h"

namespace kestrodb::kestroql {
// Query iterators; only named by Engine::CreateIterator, defined by the
// query engine that runs on data nodes, which this system does not carry.
struct IteratorOptions;
class Iterator;
}  // namespace kestrodb::kestroql

namespace kestrodb::tsdb {

class DatabaseIndex;
class MeasurementFields;

// The on-disk format of an engine.
using EngineFormat = int;

struct EngineOptions {
  std::string EngineVersion;
  tsdb::Config Config;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual base::Error Backup(std::ostream& w, const std::string& basePath, services::meta::Time since) = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<std::map<std::string, bool>> ContainsSeries(const std::vector<std::string>& keys) = 0;
  virtual base::Result<std::shared_ptr<kestroql::Iterator>> CreateIterator(
      const kestroql::IteratorOptions& opt) = 0;
  virtual base::Result<std::string> CreateSnapshot() = 0;
  virtual base::Error DeleteMeasurement(const std::string& name, const std::vector<std::string>& seriesKeys) = 0;
  virtual base::Error DeleteSeries(const std::vector<std::string>& keys) = 0;
  virtual base::Error DeleteSeriesRange(const std::vector<std::string>& keys, std::int64_t min,
                                        std::int64_t max) = 0;
  virtual EngineFormat Format() = 0;
  virtual base::Error LoadMetadataIndex(std::uint64_t shardID, DatabaseIndex* index) = 0;
  virtual tsdb::MeasurementFields* MeasurementFields(const std::string& measurement) = 0;
  virtual base::Error Open() = 0;
  virtual base::Error Restore(std::istream& r, const std::string& basePath) = 0;
  virtual base::Result<std::int64_t> SeriesCount() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetLogOutput(std::ostream& w) = 0;
  virtual std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) = 0;
  virtual base::Error WritePoints(const std::vector<std::shared_ptr<models::Point>>& points) = 0;
  virtual base::Result<std::int64_t> WriteTo(std::ostream& w) = 0;
};

// Builds an engine over a data path and a write-ahead log path.
using NewEngineFunc =
    std::function<std::unique_ptr<Engine>(const std::string& path, const std::string& walPath,
                                          const EngineOptions& options)>;

// The registered format names in ascending byte order (empty here).
std::vector<std::string> RegisteredEngines();

}  // namespace kestrodb::tsdb
