#include "web/request.h"

#include <cctype>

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
  r.remote_addr = "127.0.0.1:1234";
  return r;
}

base::Result<Values> Request::Query() const { return ParseQuery(raw_query); }

std::string Request::MediaType() const {
  std::string_view ct = header.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  std::string out(ct);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Result<Values> Request::Form() {
  if (!form_) {
    auto q = Query();
    if (q && MediaType() == "application/x-www-form-urlencoded") {
      auto b = ParseQuery(body);
      if (!b) {
        q = base::Fail(b.error());
      } else {
        for (auto& [k, v] : b->pairs()) q->Add(k, v);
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

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace web
