// MeasurementFields: the field catalogue of one measurement, field name to
// Field (ID, name, data type), and its encoded form ("meta.MeasurementFields").
//
// Field IDs are 8 bits wide: the first field created gets 1, the 255th gets
// 255, and a 256th is refused with ErrFieldOverflow rather than given an ID
// that is 0 or already taken. A catalogue only grows; fields are never
// removed or retyped, so a returned Field stays valid and unchanged.
//
// Thread safety: every member may be called from any thread; lookups and
// encoding take the catalogue's read lock, creation and decoding its write
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kestrodb/kestroql/data_type.h"
#include "kestrodb/tsdb/string_hash.h"

namespace kestrodb::tsdb {

// One field of a measurement. JSON: {"id", "name", "type"}, each left out
// when zero or empty.
struct Field {
  std::uint8_t ID = 0;
  std::string Name;
  kestroql::DataType Type = kestroql::TypeUnknown;

  std::string MarshalJSON() const;
  friend bool operator==(const Field&, const Field&) = default;
};

class MeasurementFields {
 public:
  // The most fields a catalogue can number.
  static constexpr std::size_t kMaxFields = 255;

  MeasurementFields() = default;
  MeasurementFields(const MeasurementFields&) = delete;
  MeasurementFields& operator=(const MeasurementFields&) = delete;

  // Creates the field when the catalogue has no field of that name. A field
  // known with another type gives ErrFieldTypeConflict (also when a
  // concurrent creator got there first with another type); a new field past
  // the 255th gives ErrFieldOverflow. `limitCount` has no effect.
  base::Error CreateFieldIfNotExists(std::string_view name, kestroql::DataType type, bool limitCount);
  // The field of a name, or null.
  std::shared_ptr<const tsdb::Field> Field(std::string_view name) const;
  // A new table: field name -> data type.
  std::map<std::string, kestroql::DataType> FieldSet() const;
  // Number of fields.
  std::size_t size() const;

  // The encoded catalogue, one Field message per field in no defined order.
  base::Result<std::string> MarshalBinary() const;
  // Replaces the catalogue with the decoded one (a repeated name keeps its
  // later entry). A decoding error, or a field ID outside 0..255 (which an
  // 8-bit ID cannot hold; ErrFieldOverflow), leaves the catalogue as it was.
  base::Error UnmarshalBinary(std::string_view data);

 private:
  mutable std::shared_mutex mu_;  // guards fields_
  StringMap<std::shared_ptr<const tsdb::Field>> fields_;
};

}  // namespace kestrodb::tsdb
