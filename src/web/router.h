// The HTTP router.
//
// Routes are keyed by method and path pattern. A pattern is made of fixed
// segments, parameters (":name", one segment) and an optional catch-all "*" at
// its end, which takes any rest of the path, also an empty one; the catch-all
// may follow letters of the last segment directly ("/clusters*" also fits
// "/clustersXYZ"). When several patterns fit a path, a fixed segment wins over
// a parameter and a parameter over a catch-all, segment by segment from the
// left. A second registration of the same method and pattern replaces the
// first. No route: 404 "Not Found"; a path that routes have but not for the
// method: 405 "Method Not Allowed" (unless a group's catch-all fits the path
// with an empty rest and takes the method).
//
// Global middleware (Router::Use) runs around every request, also those that
// match no route; the global chain is composed when middleware is added, not
// per request. A `Group` has a prefix and a middleware list; creating it,
// and every Use on it, registers its catch-all ANY prefix+"*" (a 404 after the
// group's middleware) with the whole current list. A route gets the group's
// list as it is when the route is registered, then its own middleware.
//
// Thread safety: build the router on one thread; once serving starts it is
// only read and may serve any number of threads at once.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

using HttpHandler = std::function<void(Request&, ResponseWriter&)>;

// Sends requests whose path starts with `prefix` to `on_prefix` and all
// others to `rest` (how "/assets/" is mounted beside the router).
HttpHandler Mount(std::string prefix, HttpHandler on_prefix, HttpHandler rest);

// The nine methods that "ANY" stands for.
const std::vector<std::string>& AnyMethods();

class Router;

class Group {
 public:
  // Appends middleware and registers the catch-all again.
  Group& Use(MiddlewareFunc mw);
  // A subgroup: prefix appended, a copy of this group's middleware.
  Group& NewGroup(std::string_view prefix);

  void Add(std::string_view method, std::string_view path, Handler h, std::string name = "",
           std::vector<MiddlewareFunc> mw = {});
  void GET(std::string_view p, Handler h, std::string name = "", std::vector<MiddlewareFunc> mw = {}) {
    Add("GET", p, std::move(h), std::move(name), std::move(mw));
  }
  void POST(std::string_view p, Handler h, std::string name = "", std::vector<MiddlewareFunc> mw = {}) {
    Add("POST", p, std::move(h), std::move(name), std::move(mw));
  }
  void PUT(std::string_view p, Handler h, std::string name = "", std::vector<MiddlewareFunc> mw = {}) {
    Add("PUT", p, std::move(h), std::move(name), std::move(mw));
  }
  void PATCH(std::string_view p, Handler h, std::string name = "", std::vector<MiddlewareFunc> mw = {}) {
    Add("PATCH", p, std::move(h), std::move(name), std::move(mw));
  }
  void DELETE(std::string_view p, Handler h, std::string name = "", std::vector<MiddlewareFunc> mw = {}) {
    Add("DELETE", p, std::move(h), std::move(name), std::move(mw));
  }
  // One route for each of the nine methods.
  void ANY(std::string_view p, Handler h, std::string name = "", std::vector<MiddlewareFunc> mw = {});

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<MiddlewareFunc> mw, bool catch_all)
      : router_(router), prefix_(std::move(prefix)), mw_(std::move(mw)), catch_all_(catch_all) {}
  void RegisterCatchAll();

  Router* router_;
  std::string prefix_;
  std::vector<MiddlewareFunc> mw_;
  bool catch_all_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware, outermost first.
  void Use(MiddlewareFunc mw);
  // A top-level group.
  Group& NewGroup(std::string_view prefix);
  // Routes without a group.
  Group& Root() { return *root_; }
  void Add(std::string_view method, std::string_view path, Handler h, std::string name = "",
           std::vector<MiddlewareFunc> mw = {}) {
    root_->Add(method, path, std::move(h), std::move(name), std::move(mw));
  }
  void GET(std::string_view p, Handler h, std::string name = "") { root_->GET(p, std::move(h), std::move(name)); }
  void POST(std::string_view p, Handler h, std::string name = "") { root_->POST(p, std::move(h), std::move(name)); }
  void PUT(std::string_view p, Handler h, std::string name = "") { root_->PUT(p, std::move(h), std::move(name)); }
  void DELETE(std::string_view p, Handler h, std::string name = "") { root_->DELETE(p, std::move(h), std::move(name)); }
  void ANY(std::string_view p, Handler h, std::string name = "") { root_->ANY(p, std::move(h), std::move(name)); }

  // Every route in registration order (a replaced route keeps its place).
  const RouteList& Routes() const { return routes_; }

  // Serves one request.
  void ServeHTTP(Request& req, ResponseWriter& w) const;
  // ServeHTTP as a server handler; the router must outlive it.
  HttpHandler AsHandler() const;

  // Matching only, without serving: the pattern that serves (method, path),
  // with its parameters, or the HTTP error 404/405 (400, RefusedText's
  // refusal, for a path segment that decodes to text no field may hold;
  // ServeHTTP refuses such a query the same way). ServeHTTP starts with
  // it; other callers use it to learn a request's route before serving it
  // (the body limits do, to pick a request's limit).
  struct Match {
    std::string pattern;
    Params params;
    const void* entry = nullptr;
  };
  base::Result<Match> Find(std::string_view method, std::string_view raw_path) const;

 private:
  friend class Group;
  struct Pattern;
  void Register(std::string_view method, const std::string& path, Handler h, std::string name);
  void ComposeChain();

  std::vector<MiddlewareFunc> global_;
  Handler chain_;
  std::deque<Group> groups_;
  Group* root_;
  std::vector<std::unique_ptr<Pattern>> patterns_;
  RouteList routes_;
};

}  // namespace web
