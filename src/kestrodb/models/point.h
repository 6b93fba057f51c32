// Point: one measurement sample of the database, as the storage engine sees
// it. This system carries the interface only; it has no implementation.
//
// Implementations say themselves from which threads they may be used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "kestrodb/models/fields.h"
#include "kestrodb/models/tags.h"
#include "kestrodb/services/meta/time.h"

namespace kestrodb::models {

class Point {
 public:
  virtual ~Point() = default;

  virtual void AddTag(std::string_view key, std::string_view value) = 0;
  virtual std::string Data() const = 0;
  virtual models::Fields Fields() const = 0;
  virtual uint64_t HashID() const = 0;
  virtual std::string Key() const = 0;
  virtual base::Result<std::string> MarshalBinary() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string PrecisionString(std::string_view precision) const = 0;
  virtual std::string RoundedString(base::Duration d) const = 0;
  virtual void SetData(std::string data) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetTags(models::Tags tags) = 0;
  virtual void SetTime(services::meta::Time t) = 0;
  virtual std::string String() const = 0;
  virtual models::Tags Tags() const = 0;
  virtual services::meta::Time Time() const = 0;
  virtual int64_t UnixNano() const = 0;
};

}  // namespace kestrodb::models
