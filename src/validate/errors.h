// Validation errors: a collection of messages per field key.
//
// A failed check is not an error value: it adds a message under its field's
// key, and the operation returns the collection beside its error value. The
// JSON form is {"errors": {key: [message, ...]}} with keys in ascending byte
// order. Keys are derived from field labels by `GenerateKey` ("First Name" ->
// "first_name", "ClusterID" -> "cluster_id").
//
// Thread safety: every operation takes the collection's lock (a
// readers-writer lock), so checks running on several threads may share one
// collection.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace validate {

class Errors {
 public:
  Errors() = default;
  Errors(const Errors& other);
  Errors& operator=(const Errors& other);
  Errors(Errors&& other) noexcept;
  Errors& operator=(Errors&& other) noexcept;

  // Appends a message to the key's list. A message, which may quote what a
  // request sent, is cut as a log line cuts a value it quotes: its form
  // escaped as JSON or HTML at most base::LogBounds::value_bytes
  // (base::CutShown), so that a collection of a few stays a few KiB.
  void Add(const std::string& key, std::string_view message);
  // Adds every message of `other`, key by key, in each key's order.
  void Append(const Errors& other);
  // The key's messages; empty when none.
  std::vector<std::string> Get(const std::string& key) const;
  // Number of keys holding messages.
  std::size_t Count() const;
  bool HasAny() const { return Count() > 0; }
  // The whole table (a copy).
  std::map<std::string, std::vector<std::string>> Table() const;
  // The JSON form.
  std::string String() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> errors_;
};

// What validating operations return: the messages and the store's error.
using Outcome = std::pair<Errors, base::Error>;

// Derives a field key from a label: removes blanks and hyphens, then writes
// the camel-case words in lower case joined by "_" (an upper-case run such as
// "ID" counts as one word).
std::string GenerateKey(std::string_view label);

}  // namespace validate
