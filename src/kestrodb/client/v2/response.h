// Response: a data node's reply to a query, as read from its JSON body.
//
// JSON form: {"results": [{"series": [<row>...], "messages": [{"level": ...,
// "text": ...}], "error": "..."}], "error": "..."}. Keys match their fields
// without regard to ASCII case ("Results" or "results"), unknown members are
// skipped, null leaves a field empty, and every number inside a series' values
// becomes a double (see kestrodb::models::Row). A member of the wrong kind
// fails the whole reply with a message naming it.
//
// Thread safety: plain values; the functions are pure and may be called from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrodb/models/row.h"
#include "kestrodb/models/value.h"

namespace kestrodb::client::v2 {

// An informational message of one statement's result.
struct Message {
  std::string Level;  // "Level"
  std::string Text;   // "Text"
  friend bool operator==(const Message&, const Message&) = default;
};

// The result of one statement.
struct Result {
  std::vector<models::Row> Series;  // "Series"
  std::vector<Message> Messages;    // "Messages"
  std::string Err;                  // "error"
};

struct Response {
  std::vector<v2::Result> Results;  // "Results"
  std::string Err;                  // "error"

  // The reply's first error: its own `Err` when set, else the `Err` of the
  // first result that has one, as an error with exactly that text; the empty
  // error when there is none.
  base::Error Error() const;

  // Fills a response from a parsed JSON value (an object, or null).
  static base::Result<Response> FromJSON(const models::Value& v);
};

// "EOF": the body held no JSON value at all.
extern const base::Error ErrEOF;

// Decodes a reply body holding one JSON value (white space around it
// allowed). An empty or all-blank body fails with ErrEOF; text that is not
// JSON fails with the reader's message.
base::Result<Response> DecodeResponse(std::string_view body);

}  // namespace kestrodb::client::v2
