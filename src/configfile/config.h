// The configuration-file wrapper: binds a file path to the TOML decoder and
// encoder.
//
// `NewConfig` checks that the path can be examined and keeps it with an
// example record whose encoding is the file's default text. `Decode` and
// `DecodeFile` read the whole file and decode it into a record; `Encode` and
// `EncodeDefault` render records as TOML (nothing in the console writes a
// configuration file).
//
// A Config is immutable after construction and may be shared between threads.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "toml/decode.h"
#include "toml/encode.h"

namespace configfile {

// Opens `path` and decodes its whole text into `target` (a record of type
// `type`). An opening failure is returned as is ("open <path>: ..."); a
// decoding failure carries the decoder's message.
base::Error DecodeFileInto(const std::string& path, const toml::Type* type, void* target);

template <class T>
base::Error DecodeFile(const std::string& path, T* target) {
  return DecodeFileInto(path, toml::TypeOf<T>(), target);
}

class Config {
 public:
  // Fails with the platform's error for the path ("stat <path>: no such file
  // or directory") when it cannot be examined.
  template <class T>
  static base::Result<Config> NewConfig(std::string path, const T& example_default) {
    if (base::Error err = CheckPath(path)) return base::Fail(err);
    return Config(std::move(path), toml::TypeOf<T>(), std::make_shared<const T>(example_default));
  }

  const std::string& path() const { return path_; }

  template <class T>
  base::Error Decode(T* target) const {
    return DecodeFile(path_, target);
  }

  // The record rendered as TOML; an empty text and the error on failure.
  template <class T>
  base::Result<std::string> Encode(const T& record) const {
    return toml::Marshal(record);
  }

  // The encoding of the example record. The example is fixed when the
  // program is built, so a failure here ends the process.
  std::string EncodeDefault() const;

 private:
  Config(std::string path, const toml::Type* type, std::shared_ptr<const void> example)
      : path_(std::move(path)), example_type_(type), example_(std::move(example)) {}
  static base::Error CheckPath(const std::string& path);

  std::string path_;
  const toml::Type* example_type_;
  std::shared_ptr<const void> example_;
};

}  // namespace configfile
