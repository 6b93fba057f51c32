#include "actions/proxy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/api/int/v1/stats.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/json_error.h"
#include "actions/mw_auth.h"
#include "base/ascii.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "metamaster/auth_client.h"
#include "metamaster/client.h"
#include "metamaster/limits.h"
#include "metamaster/service.h"
#include "metamaster/signed_request.h"
#include "models/cluster_name.h"
#include "validate/errors.h"
#include "web/context.h"
#include "web/url.h"

namespace actions {
namespace {

// The largest reply body a proxied call reads: the configured bound for
// replies from nodes, at most kProxyMaxReplyBytes.
std::size_t ProxyMaxReplyBytes() { return std::min(kProxyMaxReplyBytes, metamaster::CurrentLimits().max_reply_bytes); }

// Fields that belong to one connection, and those the console never takes
// from a cluster node onto its own origin.
bool DroppedReplyHeader(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
      "TE",         "Trailer",    "Transfer-Encoding",  "Upgrade",             "Content-Length",
      "Set-Cookie"};
  return std::any_of(std::begin(kDropped), std::end(kDropped),
                     [&](std::string_view d) { return web::EqualFold(d, name); });
}

// The reply's fields that reach the browser, then the status and body. The
// data proxy copies them with copyHeaders, which sets a Content-Type (empty
// when the node sent none); the meta proxy passes on only what the meta
// node sent.
enum class ReplyType { kAlwaysSet, kAsSent };
void WriteReply(ctx::Context& c, const http::client::Reply& reply, ReplyType type) {
  web::Headers kept;
  for (const auto& [name, value] : reply.headers) {
    if (!DroppedReplyHeader(name)) kept.Add(name, value);
  }
  if (type == ReplyType::kAlwaysSet) {
    copyHeaders(kept, c.Response().Header());
  } else {
    for (const auto& [name, value] : kept.fields()) c.Response().Header().Add(name, value);
  }
  c.Response().WriteHeader(reply.status);
  if (!reply.body.empty()) c.Response().Write(reply.body);
}

// A cluster node refused the signature of the console's token: its 401 goes
// on as JSON, as the node wrote it (whatever the request's type), with the
// console's reason in place of the node's text.
base::Error AnswerSignatureRefused(ctx::Context& c) {
  return c.JSON(metamaster::ErrSharedSecretMismatch.HttpStatus(),
                web::ErrorJSON(metamaster::ErrSharedSecretMismatch.Text()));
}

metamaster::ProxyQuery SigningRecord(ctx::Context& c, const models::User& user) {
  metamaster::ProxyQuery q;
  q.User = user;
  q.TX = c.TX();
  q.ClusterID = c.Param("cluster_id");
  q.Link = c.CheckedLink(q.ClusterID);
  return q;
}

// The endpoints of the meta nodes the browser client calls, with the
// methods it calls them with.
bool MetaEndpointKnown(std::string_view endpoint) {
  return endpoint == "show-cluster" || endpoint == "user" || endpoint == "role" || endpoint == "authorized";
}
bool MetaMethodAllowed(std::string_view endpoint, std::string_view method) {
  if (method == "GET") return true;
  return method == "POST" && (endpoint == "user" || endpoint == "role");
}

// The leader's URL with `endpoint` joined to its path by one "/" and the
// browser's query behind the leader's own.
metamaster::NodeURL MetaTarget(const metamaster::NodeURL& leader, std::string_view endpoint,
                               std::string_view raw_query) {
  metamaster::NodeURL u = leader;
  std::string path = u.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.Path = path + "/" + std::string(endpoint);
  if (!raw_query.empty()) u.RawQuery = u.RawQuery.empty() ? std::string(raw_query) : u.RawQuery + "&" + std::string(raw_query);
  return u;
}

DataNodeTargets& Targets() {
  static DataNodeTargets targets(5 * base::kSecond, 1 * base::kSecond);
  return targets;
}

}  // namespace

const base::Error& ErrForeignProxyTarget() {
  static const base::Error err = base::Error::Http(403, "proxy_url is not a data node of this cluster");
  return err;
}

const base::Error& ErrUnknownMetaEndpoint() {
  static const base::Error err = base::Error::Http(404, "unknown meta endpoint");
  return err;
}

base::Result<metamaster::NodeURL> encodedProxyURL(std::string_view text) {
  // The browser may leave the statements unescaped: the query is taken as
  // written and only the rest must be a clean URL.
  std::string_view rest = text.substr(0, text.find('#'));
  std::string_view raw_query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    raw_query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  auto url = metamaster::ParseNodeURL(rest);
  if (!url) return base::Fail(url.error());
  auto query = web::ParseQuery(raw_query);
  if (!query) return base::Fail(base::Error::Wrap(query.error(), "parse proxy_url query"));
  std::map<std::string, std::vector<std::string>> values;
  std::string q;
  bool first = true;
  for (const auto& [k, v] : query->pairs()) {
    if (k == "q") {
      if (!first) q += ';';
      q += v;
      first = false;
    } else {
      values[k].push_back(v);
    }
  }
  values["q"] = {q};
  url->RawQuery = web::Values::FromMap(values).Encode();
  url->User.clear();
  // What the signed request will take, checked here: a mistake in the URL is
  // the browser's.
  if (base::Error err = metamaster::CheckRequestURL(url->String())) return base::Fail(err);
  return *url;
}

void copyHeaders(const web::Headers& from, web::Headers& to) {
  for (const auto& [name, value] : from.fields()) to.Add(name, value);
  to.Set("Content-Type", from.Get("Content-Type"));
}

std::string EndpointKey(std::string_view scheme, std::string_view host) {
  std::string key(host);
  for (char& ch : key) ch = base::AsciiLower(ch);
  std::size_t colon = std::string::npos;
  if (!key.empty() && key.front() == '[') {
    const std::size_t close = key.find(']');
    if (close != std::string::npos && close + 1 < key.size() && key[close + 1] == ':') colon = close + 1;
  } else {
    colon = key.rfind(':');
  }
  if (colon != std::string::npos && colon + 1 == key.size()) {
    key.pop_back();  // "host:" is the default port
    colon = std::string::npos;
  }
  if (colon == std::string::npos) key += base::EqualFoldAscii(scheme, "https") ? ":443" : ":80";
  return key;
}

base::Result<std::set<std::string>> DataNodeTargets::load(metamaster::Client& client) {
  auto cluster = client.ShowCluster();
  if (!cluster) return base::Fail(cluster.error());
  std::set<std::string> out;
  for (const auto& n : cluster->DataNodes) {
    if (!n.HTTPAddr.empty()) out.insert(EndpointKey("http", n.HTTPAddr));
  }
  for (const auto& n : api::int_::v1::dataToHTTPPort(cluster->DataNodes)) out.insert(EndpointKey("http", n.TCPAddr));
  return out;
}

base::Result<bool> DataNodeTargets::Allowed(const std::string& cluster_id,
                                            const std::shared_ptr<metamaster::Client>& client,
                                            const metamaster::NodeURL& url) {
  const std::string key = EndpointKey(url.Scheme, url.Host);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(cluster_id);
    // A cluster registered anew has a new bundle, whose list is loaded anew.
    if (it != entries_.end() && it->second.client.lock() == client) {
      const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second.loaded).count();
      if (age < ttl_ && (it->second.endpoints.contains(key) || age < min_refresh_))
        return it->second.endpoints.contains(key);
    }
  }
  // The look-up runs without the lock; two requests may both make it.
  auto endpoints = load(*client);
  std::lock_guard lock(mu_);
  if (!endpoints) {
    // A meta node that does not answer does not cut the browser off the
    // data nodes it was last told of: a target on the list the same bundle
    // confirmed within kStaleLimit stays allowed, and the list is asked for
    // again only after another ttl_. Any other target waits for an answer.
    auto it = entries_.find(cluster_id);
    if (it != entries_.end() && it->second.client.lock() == client && it->second.endpoints.contains(key) &&
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second.confirmed).count() < kStaleLimit) {
      it->second.loaded = now;
      return true;
    }
    return base::Fail(endpoints.error());
  }
  const bool allowed = endpoints->contains(key);
  entries_[cluster_id] = Entry{client, now, now, std::move(*endpoints)};
  return allowed;
}

base::Error Proxy(ctx::Context& c) {
  const models::User* user = c.CurrentUser();
  if (user == nullptr) return ErrUnauthorizedAccess();
  web::Request& req = c.Request();

  auto query = req.Query();
  if (!query) return base::Error::Http(400, "invalid query string: " + query.error().Text());
  auto target = encodedProxyURL(query->Get("proxy_url"));
  if (!target) return base::Error::Http(400, "invalid proxy_url: " + target.error().Text());

  // Tunnels and request echoes have no place on a data node's query API.
  if (req.method == "CONNECT" || req.method == "TRACE") return web::ErrMethodNotAllowed();

  auto client = c.MetaClient();
  if (!client) return client.error();
  if (!*client) return metamaster::ErrClusterNotFound;
  std::optional<std::string> body;
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) body = req.body;
  auto out = metamaster::NewSignedRequest(req.method, target->String(), std::move(body), SigningRecord(c, *user));
  if (!out) return out.error();

  // Only the fields of the allow-list; never the browser's cookies or
  // credentials, which belong to the console.
  web::Headers forwarded;
  for (std::string_view name : kForwardedRequestHeaders) {
    for (std::string_view v : req.header.Values(name)) forwarded.Add(name, v);
  }
  forwarded.Set("Content-Type", req.header.Get("Content-Type"));
  for (const auto& [name, value] : forwarded.fields()) {
    if (web::EqualFold(name, "Content-Type")) {
      out->content_type = value;
      // Sent even when empty, as the browser's request had it.
      if (value.empty()) out->headers.emplace_back("Content-Type", "");
    } else {
      out->headers.emplace_back(name, value);
    }
  }
  out->timeout = kDataProxyTimeout;
  out->max_reply_bytes = ProxyMaxReplyBytes();

  // The store is not held while a meta node lists the data nodes or the
  // node answers: a slow node must not stall every other request (with
  // sqlite3 the lock is process-wide). Nothing is sent to a target that is
  // not one of the cluster's data nodes.
  if (base::Error err = c.ReleaseStore()) return err;
  auto allowed = Targets().Allowed(c.Param("cluster_id"), *client, *target);
  if (!allowed) return allowed.error();
  if (!*allowed) return ErrForeignProxyTarget();
  // A cluster that does not answer ties up only its own share of requests.
  // The time waiting for a place counts toward the exchange's limit.
  const auto deadline = metamaster::Client::DeadlineAfter(kDataProxyTimeout);
  auto pass = (*client)->Enter(deadline);
  if (!pass) return pass.error();
  http::client::CallDeadline limit(*deadline);
  auto reply = http::client::Send(*out);
  if (!reply) return reply.error();
  if (metamaster::RefusesSignature(reply->status, reply->body)) return AnswerSignatureRefused(c);
  WriteReply(c, *reply, ReplyType::kAlwaysSet);
  return {};
}

namespace {

// A meta proxy call that failed on its way to or from the meta node: a bare
// server error, its detail for the log.
base::Error MetaProxyFailure(const base::Error& err) {
  return base::Error::WithCause(fmt::format("http: proxy error: {}", err.Text()), ctx::ErrBareServerError);
}

// Whether `key` is `want` but for ASCII letter case, as the meta nodes read
// the members of a request.
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) { return base::AsciiLower(a) == base::AsciiLower(b); });
}

// A user or role that a POST to "user" or "role" creates on the cluster is
// held to the rule of names a cluster keeps (models::ValidateClusterName):
// the errors for a "create" whose user or role name is blank or too long,
// none for any other body, which goes on as sent. A create that names no
// user or role (no record, no "name", or null for either) names the empty
// one, as the meta node reads it.
validate::Errors CreatedNameErrors(std::string_view endpoint, const std::string& body) {
  if (endpoint != "user" && endpoint != "role") return {};
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  bool creates = false;
  for (const auto& [key, value] : j.items()) {
    if (KeyIs(key, "action") && value.is_string() && value.get_ref<const std::string&>() == "create") creates = true;
  }
  if (!creates) return {};
  validate::Errors errs;
  bool named = false;
  for (const auto& [key, record] : j.items()) {
    if (!KeyIs(key, endpoint) || !record.is_object()) continue;
    for (const auto& [member, name] : record.items()) {
      if (!KeyIs(member, "name") || name.is_null()) continue;
      named = true;
      if (name.is_string()) errs.Append(models::ValidateClusterName("Name", name.get_ref<const std::string&>()));
    }
  }
  if (!named) errs.Append(models::ValidateClusterName("Name", ""));
  return errs;
}

}  // namespace

base::Error MetaProxy(ctx::Context& c) {
  const std::string endpoint = c.Param("endpoint");
  if (!MetaEndpointKnown(endpoint)) return ErrUnknownMetaEndpoint();
  web::Request& req = c.Request();
  if (!MetaMethodAllowed(endpoint, req.method)) return web::ErrMethodNotAllowed();

  auto client = c.MetaClient();
  if (!client) return client.error();
  if (!*client) return metamaster::ErrClusterNotFound;
  const models::User* user = c.CurrentUser();
  if (user == nullptr) return ErrUnauthorizedAccess();
  auto leader = (*client)->Leader();
  if (!leader) return leader.error();

  metamaster::NodeURL target = MetaTarget(*leader, endpoint, req.raw_query);
  // The browser's query goes on as written: one the request cannot carry
  // is the browser's mistake.
  if (!req.raw_query.empty() && metamaster::CheckRequestURL(target.String()) &&
      !metamaster::CheckRequestURL(MetaTarget(*leader, endpoint, "").String()))
    return base::Error::Http(400, "invalid query string: it is not a well-formed URL query");
  std::optional<std::string> body;
  if (req.method == "POST") {
    if (validate::Errors errs = CreatedNameErrors(endpoint, req.body); errs.HasAny())
      return ctx::ValidationFailed(400, errs);
    body = req.body;
  }
  auto out = metamaster::NewSignedRequest(req.method, target.String(), std::move(body), SigningRecord(c, *user));
  if (!out) return out.error();
  out->timeout = kMetaProxyTimeout;
  out->max_reply_bytes = ProxyMaxReplyBytes();
  if (base::Error err = c.ReleaseStore()) return err;
  // The time waiting for a place counts toward the call's limit; a call
  // that waited it out fails as one whose exchange ran out of time.
  const auto deadline = metamaster::Client::DeadlineAfter(kMetaProxyTimeout);
  auto pass = (*client)->Enter(deadline);
  if (!pass) return pass.error();
  http::client::CallDeadline limit(*deadline);

  // A follower answers 307 to the leader; the call follows it there, as the
  // user and role client does with its changes.
  for (int redirects = 0;; ++redirects) {
    auto reply = http::client::Send(*out);
    // A call that ran out of time is answered 504 in the error handler's
    // words (a change that reached the meta node as one it may still carry
    // out), not as a bare 500.
    if (!reply && http::client::IsTimeout(reply.error())) return reply.error();
    if (!reply) return MetaProxyFailure(reply.error());
    if (reply->status != 307 || redirects == 3) {
      if (metamaster::RefusesSignature(reply->status, reply->body)) return AnswerSignatureRefused(c);
      WriteReply(c, *reply, ReplyType::kAsSent);
      return {};
    }
    auto next = metamaster::RedirectedLeader(target, reply->location);
    if (!next) return MetaProxyFailure(next.error());
    target = MetaTarget(*next, endpoint, req.raw_query);
    out->url = target.String();
  }
}

}  // namespace actions
