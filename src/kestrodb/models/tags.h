// Tags: the tag set of a series, tag key to tag value.
//
// A plain table (std::map, so walks are in byte order of the keys) with the
// two operations the series index needs: merging and the canonical key text.
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <map>
#include <string>

namespace kestrodb::models {

class Tags : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // A new table with every entry of this one and then every entry of
  // `other`; where both hold a key, `other`'s value wins.
  Tags Merge(const Tags& other) const;

  // The canonical key text: for each key in byte order of its escaped form,
  // ",key=value" with key and value escaped as tags are; entries with an
  // empty value are left out. Empty when no entry remains:
  // {host: "a b", region: "us=1", rack: ""} -> ",host=a\ b,region=us\=1".
  std::string HashKey() const;
};

}  // namespace kestrodb::models
