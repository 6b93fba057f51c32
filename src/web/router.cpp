#include "web/router.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "base/json_compact.h"
#include "base/log_text.h"
#include "base/percent.h"
#include "web/head.h"
#include "web/http_date.h"
#include "web/refused_text.h"

namespace web {

// ---------------------------------------------------------------- errors

const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::Http(404, "Not Found");
  return e;
}
const base::Error& ErrMethodNotAllowed() {
  static const base::Error e = base::Error::Http(405, "Method Not Allowed");
  return e;
}
const base::Error& ErrUnsupportedMediaType() {
  static const base::Error e = base::Error::Http(415, "Unsupported Media Type");
  return e;
}

namespace {
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}
}  // namespace

std::string ErrorJSON(std::string_view text) {
  std::string out = "{\"error\":";
  AppendJSONString(out, base::CutShown(text, base::GetLogBounds().line_bytes));
  out += "}";
  return out;
}

std::string Cookie::String() const {
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (max_age > 0) {
    out += "; Expires=" +
           FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::seconds(max_age));
    out += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!same_site.empty()) out += "; SameSite=" + same_site;
  return out;
}

HttpHandler Mount(std::string prefix, HttpHandler on_prefix, HttpHandler rest) {
  return [prefix = std::move(prefix), on_prefix = std::move(on_prefix), rest = std::move(rest)](
             Request& req, ResponseWriter& w) {
    if (std::string_view(req.path).starts_with(prefix)) {
      // Judged on its header, a request for the other handler is its to
      // read.
      if (HeadMark* mark = HeadMarkOf(req)) {
        mark->passed = true;
        return;
      }
      on_prefix(req, w);
    } else {
      rest(req, w);
    }
  };
}

const std::vector<std::string>& AnyMethods() {
  static const std::vector<std::string> m = {"CONNECT", "DELETE", "GET",  "HEAD", "OPTIONS",
                                             "PATCH",   "POST",   "PUT",  "TRACE"};
  return m;
}

// ---------------------------------------------------------------- context

namespace {

// A body that does not fit the record it is bound into is the client's
// mistake: a binder's error without a status of its own answers 400. (A
// binder turns the JSON library's exceptions into texts of its own where it
// catches them, since their messages quote the bytes they stopped at.)
base::Error BodyError(const base::Error& err) {
  if (!err || err.HttpStatus() != 0) return err;
  return base::Error::Http(400, "invalid JSON body: " + err.Text());
}

// The router's own answer to an error that no middleware answered: the
// carried status with the error's text, else 500 (logged), as JSON for a JSON
// request and as plain text otherwise.
void AnswerError(Context& c, const base::Error& err) {
  int status = err.HttpStatus();
  std::string text = status != 0 ? err.Text() : std::string(StatusText(500));
  if (status == 0) {
    status = 500;
    c.Logger().Error(err.Text());
  }
  if (c.Response().Committed()) return;
  if (c.Request().MediaType() == "application/json") {
    (void)c.JSON(status, ErrorJSON(text));
  } else {
    (void)c.String(status, text);
  }
}

}  // namespace

const std::string* Context::FindPathParam(std::string_view name) const {
  for (const auto& [k, v] : *params_) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Context::Param(std::string_view name) {
  const std::string* v = FindPathParam(name);
  return v != nullptr ? *v : req_->FormValue(name);
}

std::string Context::PathParam(std::string_view name) const {
  const std::string* v = FindPathParam(name);
  return v != nullptr ? *v : std::string();
}

base::Error Context::Bind(Binder& target) {
  std::string mt = req_->MediaType();
  if (mt == "application/json") {
    auto ok = base::CompactJSON(req_->body, false);
    if (!ok) return base::Error::Http(400, "invalid JSON body: " + ok.error().Text());
    return BodyError(target.FromJSON(req_->body));
  }
  if (mt == "application/x-www-form-urlencoded" || mt == "multipart/form-data") {
    auto form = req_->Form();
    if (!form && form.error().HttpStatus() != 0) return form.error();
    if (!form) return base::Error::Http(400, "invalid form body: " + form.error().Text());
    return target.FromForm(*form);
  }
  return ErrUnsupportedMediaType();
}

base::Error Context::JSON(int status, std::string_view json) {
  return Blob(status, "application/json; charset=utf-8", json);
}
base::Error Context::HTML(int status, std::string_view html) {
  return Blob(status, "text/html; charset=utf-8", html);
}
base::Error Context::String(int status, std::string_view text) {
  return Blob(status, "text/plain; charset=utf-8", text);
}
base::Error Context::Blob(int status, std::string_view content_type, std::string_view data) {
  res_->Header().Set("Content-Type", content_type);
  res_->WriteHeader(status);
  res_->Write(data);
  return {};
}
base::Error Context::NoContent(int status) {
  res_->WriteHeader(status);
  return {};
}
base::Error Context::Redirect(int status, std::string_view url) {
  if (status < 300 || status > 308) return base::Error::New("invalid redirect status code");
  res_->Header().Set("Location", url);
  res_->WriteHeader(status);
  return {};
}

void Context::SetCookie(const web::Cookie& c) { res_->Header().Add("Set-Cookie", c.String()); }

// ---------------------------------------------------------------- patterns

struct Router::Pattern {
  struct Seg {
    bool param = false;
    std::string text;  // literal text or parameter name
  };
  struct Entry {
    Handler handler;
    size_t route_index = 0;
  };

  std::string path;
  std::vector<Seg> segs;     // segments before the catch-all piece
  bool catch_all = false;
  bool head_param = false;   // the catch-all piece starts with a parameter
  std::string head;          // literal text or parameter name before "*"
  std::map<std::string, Entry, std::less<>> methods;

  explicit Pattern(std::string p) : path(std::move(p)) {
    std::string_view rest = path;
    if (rest.starts_with("/")) rest.remove_prefix(1);
    std::vector<std::string_view> pieces;
    while (true) {
      size_t slash = rest.find('/');
      pieces.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    if (!pieces.empty() && pieces.back().ends_with("*")) {
      std::string_view h = pieces.back();
      h.remove_suffix(1);
      pieces.pop_back();
      catch_all = true;
      head_param = h.starts_with(":");
      head = std::string(head_param ? h.substr(1) : h);
    }
    for (std::string_view p : pieces) {
      Seg s;
      s.param = p.starts_with(":") && p.size() > 1;
      s.text = std::string(s.param ? p.substr(1) : p);
      segs.push_back(std::move(s));
    }
  }

  // Fits `path` (decoded segments)? Fills the rank (0 fixed, 1 parameter,
  // 2 catch-all per position), the parameters and whether the catch-all's
  // rest is empty.
  bool Fit(const std::vector<std::string>& path_segs, std::vector<int>& rank, Params& params,
           bool& empty_rest) const {
    rank.clear();
    params.clear();
    empty_rest = false;
    size_t n = segs.size();
    if (!catch_all && path_segs.size() != n) return false;
    if (catch_all && path_segs.size() < n + 1) return false;
    for (size_t i = 0; i < n; ++i) {
      if (segs[i].param) {
        if (path_segs[i].empty()) return false;
        params.emplace_back(segs[i].text, path_segs[i]);
        rank.push_back(1);
      } else {
        if (segs[i].text != path_segs[i]) return false;
        rank.push_back(0);
      }
    }
    if (!catch_all) return true;
    const std::string& piece = path_segs[n];
    std::string rest;
    if (head_param) {
      if (piece.empty()) return false;
      params.emplace_back(head, piece);
      rank.push_back(1);
    } else {
      if (!std::string_view(piece).starts_with(head)) return false;
      if (!head.empty()) rank.push_back(0);
      rest = piece.substr(head.size());
    }
    for (size_t i = n + 1; i < path_segs.size(); ++i) {
      rest += '/';
      rest += path_segs[i];
    }
    rank.push_back(2);
    empty_rest = rest.empty();
    params.emplace_back("*", std::move(rest));
    return true;
  }
};

namespace {
// Lexicographic; a rank that is a prefix of the other wins.
bool Better(const std::vector<int>& a, const std::vector<int>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

base::Result<std::vector<std::string>> SplitPath(std::string_view raw_path) {
  std::vector<std::string> out;
  if (raw_path.starts_with("/")) raw_path.remove_prefix(1);
  while (true) {
    size_t slash = raw_path.find('/');
    auto d = base::PercentDecode(raw_path.substr(0, slash));
    if (!d) return base::Fail(base::Error::Http(400, d.error().Text()));
    // Path parameters reach the store and the handlers as text: none may
    // hold what no field may hold (a NUL byte, bytes that are not UTF-8).
    if (base::Error err = RefusedText(*d)) return base::Fail(err);
    out.push_back(std::move(*d));
    if (slash == std::string_view::npos) break;
    raw_path = raw_path.substr(slash + 1);
  }
  return out;
}
}  // namespace

// ---------------------------------------------------------------- groups

void Group::RegisterCatchAll() {
  if (!catch_all_) return;
  for (const std::string& m : AnyMethods()) {
    Add(m, "*", [](Context&) { return ErrNotFound(); }, "web.NotFound");
  }
}

Group& Group::Use(MiddlewareFunc mw) {
  mw_.push_back(std::move(mw));
  RegisterCatchAll();
  return *this;
}

Group& Group::NewGroup(std::string_view prefix) {
  router_->groups_.push_back(Group(router_, prefix_ + std::string(prefix), mw_, true));
  Group& g = router_->groups_.back();
  g.RegisterCatchAll();
  return g;
}

void Group::Add(std::string_view method, std::string_view path, Handler h, std::string name,
                std::vector<MiddlewareFunc> mw) {
  // The chain is built now: the group's middleware as it is at this moment,
  // then the route's own, then the handler, which a request judged on its
  // header (web/head.h) does not reach: it is marked as passed there.
  h = [h = std::move(h)](Context& c) -> base::Error {
    if (HeadMark* mark = HeadMarkOf(c.Request())) {
      mark->passed = true;
      return {};
    }
    return h(c);
  };
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  for (auto it = mw_.rbegin(); it != mw_.rend(); ++it) h = (*it)(std::move(h));
  std::string full = prefix_ + std::string(path);
  if (full.empty()) full = "/";
  router_->Register(method, full, std::move(h), std::move(name));
}

void Group::ANY(std::string_view p, Handler h, std::string name, std::vector<MiddlewareFunc> mw) {
  for (const std::string& m : AnyMethods()) Add(m, p, h, name, mw);
}

// ---------------------------------------------------------------- router

Router::Router() {
  groups_.push_back(Group(this, "", {}, false));
  root_ = &groups_.back();
  ComposeChain();
}

Router::~Router() = default;

void Router::Use(MiddlewareFunc mw) {
  global_.push_back(std::move(mw));
  ComposeChain();
}

void Router::ComposeChain() {
  // The innermost step runs the handler of the route the request matched.
  Handler h = [](Context& c) { return c.RouteHandler()(c); };
  for (auto it = global_.rbegin(); it != global_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

Group& Router::NewGroup(std::string_view prefix) { return root_->NewGroup(prefix); }

void Router::Register(std::string_view method, const std::string& path, Handler h, std::string name) {
  Pattern* p = nullptr;
  for (auto& q : patterns_) {
    if (q->path == path) p = q.get();
  }
  if (p == nullptr) {
    patterns_.push_back(std::make_unique<Pattern>(path));
    p = patterns_.back().get();
  }
  auto it = p->methods.find(method);
  if (it != p->methods.end()) {
    it->second.handler = std::move(h);
    routes_[it->second.route_index].handler_name = std::move(name);
    return;
  }
  Pattern::Entry e;
  e.handler = std::move(h);
  e.route_index = routes_.size();
  routes_.push_back(RouteInfo{std::string(method), path, std::move(name)});
  p->methods.emplace(std::string(method), std::move(e));
}

base::Result<Router::Match> Router::Find(std::string_view method, std::string_view raw_path) const {
  auto segs = SplitPath(raw_path);
  if (!segs) return base::Fail(segs.error());

  struct Cand {
    const Pattern* p;
    std::vector<int> rank;
    Params params;
    bool empty_rest;
  };
  std::vector<Cand> cands;
  std::vector<int> rank;
  Params params;
  bool empty_rest = false;
  for (const auto& p : patterns_) {
    if (p->Fit(*segs, rank, params, empty_rest)) cands.push_back({p.get(), rank, params, empty_rest});
  }
  if (cands.empty()) return base::Fail(ErrNotFound());
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return Better(a.rank, b.rank); });

  auto make = [&](const Cand& c) {
    Match m;
    m.pattern = c.p->path;
    m.params = c.params;
    m.entry = &c.p->methods.find(method)->second;
    return m;
  };
  const Cand& best = cands.front();
  if (best.p->methods.contains(method)) return make(best);
  // A group's catch-all that fits with an empty rest takes a method that the
  // path's own routes lack.
  for (const Cand& c : cands) {
    if (c.p->catch_all && c.empty_rest && c.p->methods.contains(method)) return make(c);
  }
  return base::Fail(ErrMethodNotAllowed());
}

void Router::ServeHTTP(Request& req, ResponseWriter& w) const {
  Logger logger(stdout);
  HeadMark* head = HeadMarkOf(req);
  if (head != nullptr) logger.SetOutput(head->log);
  Response res(w, &logger);
  auto m = Find(req.method, req.raw_path);
  Handler refusal;
  Params params;
  const Handler* route = &refusal;
  const RouteInfo* info = nullptr;
  // The one check of the query's text for every route (the path's is
  // Find's): text that no field may hold is refused before any handler
  // reads a value.
  if (m) {
    if (auto query = req.Query(); !query && IsRefusedText(query.error())) m = base::Fail(query.error());
  }
  if (m) {
    params = std::move(m->params);
    const auto* entry = static_cast<const Pattern::Entry*>(m->entry);
    route = &entry->handler;
    info = &routes_[entry->route_index];
  } else {
    // The router's own answers wait for the whole request, as they did
    // before headers were judged.
    if (head != nullptr) {
      head->passed = true;
      return;
    }
    refusal = [err = m.error()](Context&) { return err; };
  }
  Context ctx(req, res, logger, params, routes_, *route);
  ctx.route_ = info;
  base::Error err;
  try {
    err = chain_(ctx);
  } catch (const std::exception& e) {
    err = base::Error::New(std::string("panic: ") + e.what());
  } catch (...) {
    err = base::Error::New("panic: unknown exception");
  }
  if (err) AnswerError(ctx, err);
}

HttpHandler Router::AsHandler() const {
  return [this](Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

}  // namespace web
