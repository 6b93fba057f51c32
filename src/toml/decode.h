// The TOML record decoder.
//
// `toml::Unmarshal` parses a document and fills a record (or key/value table)
// from it: every key is matched to a field (by the field's `toml` tag, else by
// the key's title, camel and upper-case forms as a declared field name), each
// value is converted to the field's type with range and type checks, and
// tables and arrays of tables are decoded into nested records, tables and
// lists. Keys without a field are passed over (and reported to the diagnostic
// logger when one is installed). Failures read "toml: line %d: ..." for the
// parse and "toml: unmarshal: ..." for the mapping.
//
// The decoder keeps no state between calls and may run on several threads at
// once on different targets; the diagnostic logger is read under a lock.
#pragma once

#include <istream>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "toml/ast/table.h"
#include "toml/type.h"

namespace toml {

// Maps a parsed table onto the value at `target` (a value of `type`, after
// following references); `passed_name` is the target's type name as the
// caller passed it, for the diagnostic logger. Failures are unwrapped.
base::Error UnmarshalTableInto(const ast::Table& table, const Type* type, void* target,
                               const std::string& passed_name);

template <class T>
base::Error UnmarshalTable(const ast::Table& table, T* v) {
  static const base::Error kNil = base::Error::New("v must not be nil");
  if (v == nullptr) return kNil;
  const Type* t = TypeOf<T>();
  return UnmarshalTableInto(table, t, v, "*" + t->Name());
}

// Parses `data` and decodes it into `v`.
base::Error UnmarshalInto(std::string_view data, const Type* type, void* target, const std::string& passed_name);

template <class T>
base::Error Unmarshal(std::string_view data, T* v) {
  static const base::Error kNil = base::Error::New("toml: unmarshal: v must not be nil");
  if (v == nullptr) return kNil;
  const Type* t = TypeOf<T>();
  return UnmarshalInto(data, t, v, "*" + t->Name());
}

// Reads a whole document from a stream; fails when reading fails or the
// stream holds more than the parser accepts ("toml: document too large").
base::Result<std::string> ReadDocument(std::istream& r);

// Reads a whole stream and decodes it.
class Decoder {
 public:
  explicit Decoder(std::istream& r) : r_(r) {}

  template <class T>
  base::Error Decode(T* v) {
    auto data = ReadDocument(r_);
    if (!data) return data.error();
    return Unmarshal(*data, v);
  }

 private:
  std::istream& r_;
};

// Installs (or, with nullptr, removes) the process-wide diagnostic logger.
// The logger must outlive its installation.
void SetLogger(base::Logger* logger);

}  // namespace toml
