/*
 * Turns the text of a reply into a Response in two stages: DecodeResponse parses the body into a
 * generic JSON value, then the readers walk that value from the reply down to results, rows and
 * messages. At each object level, FieldIndex picks the field a key belongs to, and ReadString or
 * ReadList fills it. The first error ends the walk and is passed up unchanged, so the caller gets
 * either a complete Response or one error, not a partial reply.
 */
#include "kestrodb/client/v2/response.h"

#include <fmt/format.h>

#include "kestrodb/models/json.h"

namespace kestrodb::client::v2 {

// DecodeResponse hands out this very object, so callers can compare with it; another error made
// from the same text would not be equal.
const base::Error ErrEOF = base::Error::New("EOF");

namespace {

using models::JSONKind;
using models::Value;

base::Error TypeError(const Value& got, std::string_view record, std::string_view field, std::string_view want) {
  return base::Error::New(
      fmt::format("json: cannot unmarshal {} into {} field {} of type {}", JSONKind(got), record, field, want));
}

// The index of the field a member names: an exact match first, else one
// that differs only in ASCII case; -1 for none.
int FieldIndex(std::string_view key, std::initializer_list<std::string_view> fields) {
  // Two passes let an exact name win over a case-insensitive one wherever it stands in the list.
  // For "results" against {"Results", "error"}, the first pass finds nothing and the second
  // returns 0.
  int i = 0;
  for (auto f : fields) {
    if (key == f) return i;
    ++i;
  }
  i = 0;
  for (auto f : fields) {
    if (models::JSONKeyMatches(key, f)) return i;
    ++i;
  }
  return -1;
}

// Null leaves `*out` as it was rather than clearing it, unlike ReadList, which empties its target
// on null.
base::Error ReadString(const Value& v, std::string_view record, std::string_view field, std::string* out) {
  if (v.IsNull()) return {};
  const auto* s = v.get<std::string>();
  if (s == nullptr) return TypeError(v, record, field, "string");
  *out = *s;
  return {};
}

// Decodes a JSON list into `out`, element by element with `read`; null
// empties the list.
template <class T, class Read>
base::Error ReadList(const Value& v, std::string_view record, std::string_view field, std::string_view want,
                     std::vector<T>* out, Read read) {
  // Clearing first means a second key that matches the same field replaces the earlier list
  // instead of adding to it.
  out->clear();
  if (v.IsNull()) return {};
  const auto* list = v.get<Value::List>();
  if (list == nullptr) return TypeError(v, record, field, want);
  out->reserve(list->size());
  for (const auto& e : *list) {
    auto item = read(e);
    // The element's own error goes up as it is, so {"results":[1]} is reported against v2.Result
    // and not against the list field.
    if (!item) return item.error();
    out->push_back(std::move(*item));
  }
  return {};
}

// A null return has two meanings: JSON null, with `*err` untouched, or a wrong kind, with `*err`
// set. Callers must therefore test `err` before they treat null as an empty object.
const Value::Object* ObjectOrNull(const Value& v, std::string_view type, base::Error* err) {
  if (v.IsNull()) return nullptr;
  const auto* obj = v.get<Value::Object>();
  if (obj == nullptr) {
    *err = base::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", JSONKind(v), type));
  }
  return obj;
}

base::Result<Message> ReadMessage(const Value& v) {
  Message m;
  base::Error err;
  const auto* obj = ObjectOrNull(v, "v2.Message", &err);
  if (err) return std::unexpected(err);
  if (obj == nullptr) return m;
  for (const auto& [key, member] : *obj) {
    // The case numbers are positions in this name list, so the two must be changed together.
    switch (FieldIndex(key, {"Level", "Text"})) {
      case 0:
        err = ReadString(member, "v2.Message", "Level", &m.Level);
        break;
      case 1:
        err = ReadString(member, "v2.Message", "Text", &m.Text);
        break;
      default:
        break;
    }
    // Leaving at the first failure keeps a later member from overwriting `err` with success.
    if (err) return std::unexpected(err);
  }
  return m;
}

base::Result<Result> ReadResult(const Value& v) {
  Result r;
  base::Error err;
  const auto* obj = ObjectOrNull(v, "v2.Result", &err);
  if (err) return std::unexpected(err);
  if (obj == nullptr) return r;
  for (const auto& [key, member] : *obj) {
    switch (FieldIndex(key, {"Series", "Messages", "error"})) {
      case 0:
        err = ReadList(member, "v2.Result", "Series", "[]models.Row", &r.Series,
                       [](const Value& e) { return models::Row::FromJSON(e); });
        break;
      case 1:
        err = ReadList(member, "v2.Result", "Messages", "[]v2.Message", &r.Messages, ReadMessage);
        break;
      case 2:
        err = ReadString(member, "v2.Result", "error", &r.Err);
        break;
      default:
        break;
    }
    if (err) return std::unexpected(err);
  }
  return r;
}

}  // namespace

base::Error Response::Error() const {
  // An empty "error" text counts as no error, so the search goes on to the results.
  if (!Err.empty()) return base::Error::New(Err);
  for (const auto& r : Results) {
    if (!r.Err.empty()) return base::Error::New(r.Err);
  }
  return {};
}

base::Result<Response> Response::FromJSON(const Value& v) {
  Response resp;
  base::Error err;
  const auto* obj = ObjectOrNull(v, "v2.Response", &err);
  if (err) return std::unexpected(err);
  if (obj == nullptr) return resp;
  for (const auto& [key, member] : *obj) {
    switch (FieldIndex(key, {"Results", "error"})) {
      case 0:
        err = ReadList(member, "v2.Response", "Results", "[]v2.Result", &resp.Results, ReadResult);
        break;
      case 1:
        err = ReadString(member, "v2.Response", "error", &resp.Err);
        break;
      default:
        break;
    }
    if (err) return std::unexpected(err);
  }
  return resp;
}

base::Result<Response> DecodeResponse(std::string_view body) {
  // Tested before parsing so that a blank body yields ErrEOF instead of a parse error. The body
  // "null" passes this test and decodes to an empty Response.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected(ErrEOF);
  auto v = models::ParseJSON(body);
  if (!v) return std::unexpected(v.error());
  return Response::FromJSON(*v);
}

}  // namespace kestrodb::client::v2
