/*
 * Holds a measurement's fields by name, numbers new ones and converts the table to and from a
 * protobuf message. Creation looks the name up under the shared lock and repeats the lookup under
 * the exclusive lock before it inserts. Decoding builds a complete new table first and then swaps
 * it in.
 */
#include "kestrodb/tsdb/measurement_fields.h"

#include <fmt/format.h>

#include <mutex>

#include "kestrodb/models/json.h"
#include "kestrodb/services/meta/codec.h"
#include "kestrodb/tsdb/errors.h"
#include "kestrodb/tsdb/internal/meta.pb.h"

namespace kestrodb::tsdb {

std::string Field::MarshalJSON() const {
  std::string out = "{";
  auto sep = [&] {
    // The text starts with the brace, so a size above 1 means that a member has been written. With
    // ID 0 the name comes first and gets no comma.
    if (out.size() > 1) out += ',';
  };
  if (ID != 0) out += fmt::format("\"id\":{}", ID);
  if (!Name.empty()) {
    sep();
    out += "\"name\":" + models::QuoteJSON(Name);
  }
  if (Type != kestroql::TypeUnknown) {
    sep();
    out += fmt::format("\"type\":{}", static_cast<std::int64_t>(Type));
  }
  out += '}';
  return out;
}

base::Error MeasurementFields::CreateFieldIfNotExists(std::string_view name, kestroql::DataType type,
                                                      bool /*limitCount*/) {
  {
    std::shared_lock lock(mu_);
    auto it = fields_.find(name);
    if (it != fields_.end()) return it->second->Type == type ? base::Error() : ErrFieldTypeConflict;
  }
  std::unique_lock lock(mu_);
  // Checked again: a concurrent creator may have added the name meanwhile,
  // possibly with another type.
  auto it = fields_.find(name);
  if (it != fields_.end()) return it->second->Type == type ? base::Error() : ErrFieldTypeConflict;
  // Must come before the numbering: with 255 fields the next number would be 256, which the cast
  // to 8 bits turns into 0.
  if (fields_.size() >= kMaxFields) return ErrFieldOverflow;
  auto f = std::make_shared<tsdb::Field>();
  f->ID = static_cast<std::uint8_t>(fields_.size() + 1);
  f->Name = std::string(name);
  f->Type = type;
  fields_.emplace(f->Name, std::move(f));
  return {};
}

std::shared_ptr<const Field> MeasurementFields::Field(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

std::map<std::string, kestroql::DataType> MeasurementFields::FieldSet() const {
  std::shared_lock lock(mu_);
  std::map<std::string, kestroql::DataType> out;
  for (const auto& [name, f] : fields_) out.emplace(name, f->Type);
  return out;
}

std::size_t MeasurementFields::size() const {
  std::shared_lock lock(mu_);
  return fields_.size();
}

base::Result<std::string> MeasurementFields::MarshalBinary() const {
  ::meta::MeasurementFields pb;
  {
    // Held only while the fields are copied into the message; the serialization below works on
    // that private copy.
    std::shared_lock lock(mu_);
    for (const auto& [name, f] : fields_) {
      ::meta::Field* m = pb.add_fields();
      m->set_id(f->ID);
      m->set_name(f->Name);
      // Data types are small numbers; the wire field is 32 bits wide.
      m->set_type(static_cast<std::int32_t>(f->Type));
    }
  }
  return services::meta::SerializeMessage(pb);
}

base::Error MeasurementFields::UnmarshalBinary(std::string_view data) {
  ::meta::MeasurementFields pb;
  if (base::Error err = services::meta::ParseMessage(data, &pb)) return err;
  // Filled apart from fields_, so an entry refused halfway through returns with the current
  // catalogue untouched.
  StringMap<std::shared_ptr<const tsdb::Field>> fields;
  for (const ::meta::Field& m : pb.fields()) {
    // Tested on the wider decoded number, before the cast could wrap it: 256 would become 0. An
    // encoded 0 is accepted, although creation starts at 1.
    if (m.id() < 0 || m.id() > 255) {
      return base::Error::WithCause(
          fmt::format("field overflow: field {} has the ID {}, outside 0 to 255", m.name(), m.id()),
          ErrFieldOverflow);
    }
    auto f = std::make_shared<tsdb::Field>();
    f->ID = static_cast<std::uint8_t>(m.id());
    f->Name = m.name();
    f->Type = static_cast<kestroql::DataType>(m.type());
    fields.insert_or_assign(f->Name, std::move(f));
  }
  // Taken only for the swap. Field pointers handed out earlier stay usable, since they share
  // ownership of their objects with the old table.
  std::unique_lock lock(mu_);
  fields_ = std::move(fields);
  return {};
}

}  // namespace kestrodb::tsdb
