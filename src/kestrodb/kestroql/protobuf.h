// Conversions between the query language's records and their generated
// protobuf messages (package "kestroql", see internal/kestroql.proto).
// Only the message types are named here; include
// "kestrodb/kestroql/internal/kestroql.pb.h" to use them.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace kestroql {
class IteratorOptions;
class Measurement;
class Measurements;
}  // namespace kestroql

namespace kestrodb::kestroql {

class Measurement;
struct IteratorOptions;

// Fills `out` from `m`: names and IsTarget always set, Regex only for a
// pattern source (its source text, without slashes).
void encodeMeasurement(const Measurement& m, ::kestroql::Measurement* out);
// A new measurement from `msg`; a pattern that does not compile fails with
// "invalid binary measurement regex: value=<quoted>, err=<reason>".
base::Result<std::shared_ptr<Measurement>> decodeMeasurement(const ::kestroql::Measurement& msg);

// The message of `opt` (everything but InterruptCh).
void encodeIteratorOptions(const IteratorOptions& opt, ::kestroql::IteratorOptions* out);
// A new record from `msg`; fails when the expression or condition text does
// not parse or a source pattern does not compile.
base::Result<IteratorOptions> decodeIteratorOptions(const ::kestroql::IteratorOptions& msg);

// The encoded bytes of `msg`; the error names the type.
base::Result<std::string> marshalMessage(const google::protobuf::MessageLite& msg);
// Decodes `data` as a complete message of `msg`'s type (required fields
// included); the error names the type.
base::Error unmarshalMessage(std::string_view data, google::protobuf::MessageLite& msg);

}  // namespace kestrodb::kestroql
