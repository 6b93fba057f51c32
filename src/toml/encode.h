// The TOML record encoder.
//
// `toml::Marshal` writes a record as TOML text: plain keys first, then the
// record's sections (nested records as "[name]", key/value tables as "[name]"
// with their keys in byte order, lists of records as "[[name]]" elements),
// each field named by its `toml` tag or, untagged, by its declared name in
// snake case; a `doc` tag becomes a trailing or leading comment. Failures
// read "toml: marshal: ...".
//
// Stateless; safe to call from several threads at once.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "toml/type.h"

namespace toml {

// Writes the value at `v` (of type `t`; a record or a reference to one).
base::Result<std::string> MarshalValue(const Type* t, const void* v);

template <class T>
base::Result<std::string> Marshal(const T& v) {
  return MarshalValue(TypeOf<T>(), &v);
}

// The quoted form of a text as the encoder writes it.
std::string EncodeString(std::string_view s);

// Writes the encoding of a record to a stream in one write.
class Encoder {
 public:
  explicit Encoder(std::ostream& w) : w_(w) {}

  template <class T>
  base::Error Encode(const T& v) {
    auto text = Marshal(v);
    if (!text) return text.error();
    return Write(*text);
  }

 private:
  base::Error Write(const std::string& text);
  std::ostream& w_;
};

}  // namespace toml
