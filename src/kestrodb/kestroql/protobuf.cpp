// The binary form of sources and the message helpers shared by the
// query language's records.

#include "kestrodb/kestroql/protobuf.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/go_quote.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/internal/kestroql.pb.h"

namespace kestrodb::kestroql {

base::Result<std::string> marshalMessage(const google::protobuf::MessageLite& msg) {
  std::string out;
  // Checked before encoding so that the error can list the missing required fields by name.
  if (!msg.IsInitialized()) {
    return base::Fail(fmt::format("proto: cannot encode {}: required fields not set: {}",
                                  msg.GetTypeName(), msg.InitializationErrorString()));
  }
  if (!msg.SerializeToString(&out)) {
    return base::Fail(fmt::format("proto: cannot encode {}", msg.GetTypeName()));
  }
  return out;
}

// A false error means success. The parser takes its length as an int, so larger data is refused
// before the cast could change its size. On failure msg may already hold part of the data.
base::Error unmarshalMessage(std::string_view data, google::protobuf::MessageLite& msg) {
  // The partial parse does not log; required fields are checked after.
  if (data.size() > static_cast<std::size_t>(INT32_MAX) ||
      !msg.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Error::New(fmt::format("proto: cannot parse invalid wire-format data for {}", msg.GetTypeName()));
  }
  if (!msg.IsInitialized()) {
    return base::Error::New(fmt::format("proto: required field not set in {}: {}", msg.GetTypeName(),
                                   msg.InitializationErrorString()));
  }
  return {};
}

void encodeMeasurement(const Measurement& m, ::kestroql::Measurement* out) {
  out->set_database(m.Database);
  out->set_retentionpolicy(m.RetentionPolicy);
  out->set_name(m.Name);
  out->set_istarget(m.IsTarget);
  // A literal may exist without a compiled pattern. The field then stays unset, and decoding gives
  // a measurement without Regex.
  if (m.Regex && m.Regex->Val) out->set_regex(RegexSource(*m.Regex->Val));
}

base::Result<std::shared_ptr<Measurement>> decodeMeasurement(const ::kestroql::Measurement& msg) {
  auto m = std::make_shared<Measurement>();
  m->Database = msg.database();
  m->RetentionPolicy = msg.retentionpolicy();
  m->Name = msg.name();
  m->IsTarget = msg.istarget();
  // Tests presence, not content: a field that is set but empty is still compiled.
  if (msg.has_regex()) {
    base::Result<std::shared_ptr<const re2::RE2>> re = CompileRegex(msg.regex());
    if (!re) {
      return base::Fail(fmt::format("invalid binary measurement regex: value={}, err={}",
                                    base::GoQuote(msg.regex()), re.error().Text()));
    }
    m->Regex = std::make_shared<RegexLiteral>();
    m->Regex->Val = std::move(*re);
  }
  return m;
}

base::Result<std::string> Sources::MarshalBinary() const {
  ::kestroql::Measurements msg;
  for (const SourcePtr& src : *this) {
    ::kestroql::Measurement* item = msg.add_items();
    // A source of another kind still leaves its item in the message, with no fields filled in, so
    // the item count matches the list.
    if (const Measurement* m = As<Measurement>(src)) encodeMeasurement(*m, item);
  }
  return marshalMessage(msg);
}

// Decodes into a local list and replaces this one only at the end, so an error in the message or
// in any item leaves the current sources untouched.
base::Error Sources::UnmarshalBinary(std::string_view data) {
  ::kestroql::Measurements msg;
  if (base::Error err = unmarshalMessage(data, msg)) return err;
  std::vector<SourcePtr> decoded;
  decoded.reserve(msg.items_size());
  for (const ::kestroql::Measurement& item : msg.items()) {
    base::Result<std::shared_ptr<Measurement>> m = decodeMeasurement(item);
    // The first item that fails ends the decoding, and the items before it are dropped with the
    // local list.
    if (!m) return m.error();
    decoded.push_back(std::move(*m));
  }
  // Calls the base vector's assignment by name, because the right-hand side is a plain vector and
  // not a Sources.
  std::vector<SourcePtr>::operator=(std::move(decoded));
  return {};
}

}  // namespace kestrodb::kestroql
