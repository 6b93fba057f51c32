/*
 * Turns a request's target, query, body and Cookie fields into values that can be looked up by
 * name. Form() joins the query's fields with the body's and keeps the outcome, error included, in
 * form_, so body, raw_query and Content-Type must be in place before its first call.
 * ReadableFormValue reads the same sources again, field by field, only when Form() has failed.
 */
#include "web/request.h"

#include "base/ascii.h"
#include "web/readable_fields.h"
#include "web/refused_text.h"


namespace web {

base::Result<Request> Request::Make(std::string_view method, std::string_view target) {
  auto t = ParseTarget(target);
  if (!t) return base::Fail(t.error());
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.path = std::move(t->path);
  r.raw_path = std::move(t->raw_path);
  r.raw_query = std::move(t->raw_query);
  // No connection stands behind such a request, so the peer is a fixed loopback address in the
  // field's "host:port" shape.
  r.remote_addr = "127.0.0.1:1234";
  return r;
}

base::Result<Values> Request::Query() const {
  auto q = ParseQuery(raw_query);
  if (!q) return q;
  // Checked after parsing, because an escape such as "%FF" shows its byte only once decoded.
  if (base::Error err = RefusedText(*q)) return base::Fail(err);
  return q;
}

std::string Request::MediaType() const {
  std::string_view ct = header.Get("Content-Type");
  // Without a semicolon find gives npos and the whole value stays; "Text/Plain ; charset=x" ends
  // as "text/plain".
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  return base::ToLowerAscii(ct);
}

namespace {

// The value of parameter `name` in a header value such as
// `multipart/form-data; boundary="x"`.
std::string HeaderParam(std::string_view value, std::string_view name) {
  // What stands before the first semicolon is the main value, not a parameter, and is skipped.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    value = value.substr(pos + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    size_t eq = value.find('=');
    size_t semi = value.find(';');
    // An equals sign past the next semicolon belongs to a later parameter, so this piece has no
    // value and is passed over.
    if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
      const std::string key = base::ToLowerAscii(value.substr(0, eq));
      std::string_view v = value.substr(eq + 1, semi == std::string_view::npos ? std::string_view::npos : semi - eq - 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // Only the key is lowered, so callers must pass `name` in lower case.
      if (key == name) return std::string(v);
    }
    pos = semi;
  }
  return {};
}

// The plain fields (parts without a file name) of a multipart/form-data body
// into `out`; a malformed part ends the reading with an error, the fields
// before it kept.
base::Error ParseMultipart(std::string_view body, std::string_view boundary, Values& out) {
  if (boundary.empty()) return base::Error::New("multipart: missing boundary");
  std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Error::New("multipart: no parts");
  for (;;) {
    // Each round starts with pos on a delimiter. After it, "--" ends the body and a line break
    // opens a part.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return {};
    if (body.substr(pos, 2) != "\r\n") return base::Error::New("multipart: malformed part");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::Error::New("multipart: malformed part");
    std::string_view head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // content. The search starts right at the content, so an empty field is found with length
    // zero.
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return base::Error::New("multipart: unterminated part");
    std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    std::string disposition;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Content-Disposition")) {
        disposition = std::string(line.substr(colon + 1));
      }
    }
    std::string name = HeaderParam(disposition, "name");
    // A part whose disposition mentions "filename" is taken as a file and left out, as is one
    // without a name.
    if (!name.empty() && disposition.find("filename") == std::string::npos) {
      out.Add(std::move(name), std::string(content));
    }
    // Skips only the line break, leaving pos on the delimiter for the next round.
    pos = next + 2;
  }
}

}  // namespace

base::Result<Values> Request::Form() {
  if (!form_) {
    auto q = Query();
    std::string mt = MediaType();
    // A query that failed settles the result, and the body is then not parsed.
    if (q && (mt == "application/x-www-form-urlencoded" || mt == "multipart/form-data")) {
      auto multipart = [&]() -> base::Result<Values> {
        Values fields;
        if (base::Error err = ParseMultipart(body, HeaderParam(header.Get("Content-Type"), "boundary"), fields))
          return base::Fail(err);
        return fields;
      };
      auto b = mt == "multipart/form-data" ? multipart() : ParseQuery(body);
      if (!b) {
        q = base::Fail(b.error());
      } else {
        // The body's fields go behind the query's, so for a name in both the query's value is
        // found first. Query() has checked its own fields already, so only the body's are checked
        // here; a refusal replaces the joined set.
        for (auto& [k, v] : b->pairs()) q->Add(k, v);
        if (base::Error err = RefusedText(*b)) q = base::Fail(err);
      }
    }
    form_ = std::move(q);
  }
  return *form_;
}

std::string Request::FormValue(std::string_view name) {
  auto f = Form();
  if (!f) return {};
  return std::string(f->Get(name));
}

std::string ReadableFormValue(Request& req, std::string_view name) {
  auto f = req.Form();
  if (f) return std::string(f->Get(name));
  // The fields as Form() would join them, each one that can be read.
  Values fields = ReadablePairs(req.raw_query);
  const std::string mt = req.MediaType();
  if (mt == "application/x-www-form-urlencoded") {
    const Values b = ReadablePairs(req.body);
    for (const auto& [k, v] : b.pairs()) fields.Add(k, v);
  } else if (mt == "multipart/form-data") {
    (void)ParseMultipart(req.body, HeaderParam(req.header.Get("Content-Type"), "boundary"), fields);
  }
  // A refused field is passed over, not final: a later readable one of the same name still
  // answers.
  for (const auto& [k, v] : fields.pairs()) {
    if (k == name && !RefusedText(k) && !RefusedText(v)) return v;
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const { return CookieValue(header, name); }

std::optional<std::string> CookieValue(const Headers& header, std::string_view name) {
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      // The line moves past this pair before the checks below, so their `continue` cannot loop on
      // the same pair.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names are compared exactly, case included.
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  // Tells an absent cookie from an empty one: "a=" gives an empty string.
  return std::nullopt;
}

}  // namespace web
