#include "metamaster/auth_client.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "base/go_quote.h"
#include "dravenite/meta/errors.h"
#include "http/client/call_deadline.h"
#include "http/client/decode_room.h"
#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
#include "metamaster/default_roles.h"
#include "web/url.h"

namespace metamaster {
namespace {

using dravenite::meta::Permission;
using default_roles::kGlobalAdminPermissions;

// The meta node does not evaluate the password of an authorisation question;
// it only needs the field to be present.
constexpr std::string_view kIgnoredPassword = "ignoredfieldz";

// Requests sent in one exchange before a further redirect is refused.
constexpr int kMaxRequestsPerExchange = 10;
// Redirects of a change followed before it gives up.
constexpr int kMaxChangeRedirects = 3;

ApiRequest WithAction(std::string action) {
  ApiRequest req;
  req.Action = std::move(action);
  return req;
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

}  // namespace

const base::Error ErrUnableToFindUser = base::Error::New("Unable to find user");

struct BasicAuthClient::Reply {
  NodeURL url;  // the URL that gave this reply
  http::client::Reply http;
  // The room decoding the reply takes in the reply budget (Decoding).
  std::optional<http::client::DecodeRoom> decoding;

  // Takes the room decoding the body into records takes, measured from its
  // shape, in the share the calling thread draws on: an error, before
  // anything is decoded, when there is none.
  base::Error Decoding() {
    auto room = http::client::DecodeRoom::Take(url.Redacted(), http.body, http::client::JSONTree::kDocument);
    if (!room) return room.error();
    decoding.emplace(std::move(*room));
    return {};
  }
  // The records are made: only theirs stays taken, for the request.
  void Decoded() {
    if (decoding) decoding->Decoded();
  }
};

BasicAuthClient::BasicAuthClient(std::vector<NodeURL> urls, AuthClientOptions options)
    : urls_(std::move(urls)), options_(options), leader_(urls_.empty() ? NodeURL{} : urls_.front()) {}

NodeURL BasicAuthClient::Leader() const {
  std::lock_guard lock(mu_);
  return leader_.Origin();
}

NodeURL BasicAuthClient::pathToURL(std::string_view path, std::string raw_query) const {
  NodeURL url = Leader();
  url.Path.assign(path);
  url.RawQuery = std::move(raw_query);
  return url;
}

namespace {

// Sends `method` to `url` and follows redirects the way a browser-like HTTP
// client does: 301, 302 and 303 turn a request other than GET into a GET
// without body; 307 is followed for a GET and handed back for anything else.
// The time-out covers the whole exchange.
struct Exchange {
  const AuthClientOptions& options;

  base::Result<std::pair<NodeURL, http::client::Reply>> Run(std::string method, NodeURL url, std::optional<std::string> body) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(options.timeout);
    for (int sent = 0;; ++sent) {
      const base::Duration left = http::client::LeftUntil(deadline);
      if (left <= 0)
        return base::Fail(base::Error::WithCause(fmt::format("{} \"{}\": time-out of {} exceeded",
                                                             http::client::MethodTitle(method), url.Redacted(),
                                                             base::FormatDuration(options.timeout)),
                                                 http::client::kErrTimeout));
      http::client::Request req;
      req.method = method;
      req.url = url.String();
      req.body = body;
      req.timeout = left;
      req.max_reply_bytes = options.max_reply_bytes;
      auto reply = http::client::Send(req);
      if (!reply) return base::Fail(reply.error());
      if (!IsRedirect(reply->status) || reply->location.empty() || (reply->status == 307 && method != "GET")) {
        return std::pair{std::move(url), std::move(*reply)};
      }
      if (sent + 1 >= kMaxRequestsPerExchange)
        return base::Fail(fmt::format("{} \"{}\": stopped after {} redirects", http::client::MethodTitle(method), url.Redacted(),
                                      kMaxRequestsPerExchange));
      auto next = ResolveLocation(url, reply->location);
      if (!next) return base::Fail(base::Error::Wrap(next.error(), fmt::format("{} \"{}\"", http::client::MethodTitle(method), url.Redacted())));
      if (reply->status != 307 && method != "GET") {
        method = "GET";
        body.reset();
      }
      url = std::move(*next);
    }
  }
};

}  // namespace

base::Error BasicAuthClient::doPost(std::string_view path, const ApiRequest& req) {
  const std::string body = MarshalApiRequest(req);
  int redirects = 0;
  for (;;) {
    auto result = Exchange{options_}.Run("POST", pathToURL(path), body);
    if (!result) return result.error();
    const auto& [url, reply] = *result;
    switch (reply.status) {
      case 200:
      case 201:
      case 204:
        return {};
      case 307: {
        if (++redirects > kMaxChangeRedirects)
          return base::Error::New(fmt::format("Exceeded redirect limit. Path: {}", path));
        auto target = RedirectedLeader(url, reply.location);
        if (!target) return base::Error::Wrap(target.error(), fmt::format("Redirect refused. Path: {}", path));
        std::lock_guard lock(mu_);
        leader_ = std::move(*target);
        continue;
      }
      case 401:
        return base::Error::New(fmt::format("Unauthorized for {}", path));
      case 404:
        return base::Error::New(fmt::format("Route not found: {}", path));
      case 500:
        return base::Error::New(fmt::format("Cluster err: {}", reply.body));
      default:
        return base::Error::New(fmt::format("Unknown response from cluster. Code: {}. Path: {}", reply.status, path));
    }
  }
}

base::Result<BasicAuthClient::Reply> BasicAuthClient::doGet(NodeURL url) {
  auto result = Exchange{options_}.Run("GET", std::move(url), std::nullopt);
  if (!result) return base::Fail(result.error());
  // The exchange gave its room in the reply budget back as it ended; a
  // caller that decodes the reply takes the room for that (Decoding).
  return Reply{std::move(result->first), std::move(result->second), std::nullopt};
}

base::Error BasicAuthClient::AddGlobalAdmin(std::string_view user, std::string_view password) {
  ApiRequest req = WithAction("create");
  req.User.Name = user;
  req.User.Password = password;
  req.User.Permissions = RequestPermissions{
      {"", std::vector<Permission>(std::begin(kGlobalAdminPermissions), std::end(kGlobalAdminPermissions))}};
  return doPost("/user", req);
}

base::Error BasicAuthClient::AddUserWithPassword(std::string_view user, std::string_view password) {
  ApiRequest req = WithAction("create");
  req.User.Name = user;
  req.User.Password = password;
  return doPost("/user", req);
}

base::Error BasicAuthClient::AddUserWithHash(std::string_view user, std::string_view hash) {
  ApiRequest req = WithAction("create");
  req.User.Name = user;
  req.User.Hash = hash;
  return doPost("/user", req);
}

base::Error BasicAuthClient::ChangePassword(std::string_view user, std::string_view hash) {
  ApiRequest req = WithAction("change-password");
  req.User.Name = user;
  req.User.Hash = hash;
  return doPost("/user", req);
}

base::Error BasicAuthClient::AssignPermissionToUser(std::string_view user, std::string_view database, Permission perm) {
  ApiRequest req = WithAction("add-permissions");
  req.User.Name = user;
  req.User.Permissions = RequestPermissions{{std::string(database), {perm}}};
  return doPost("/user", req);
}

base::Error BasicAuthClient::CreateRole(std::string_view role) {
  ApiRequest req = WithAction("create");
  req.Role.Name = role;
  req.Role.Permissions = RequestPermissions{};
  req.Role.Users = std::vector<std::string>{};
  return doPost("/role", req);
}

base::Error BasicAuthClient::AssignRole(std::string_view user, std::string_view role) {
  ApiRequest req = WithAction("add-users");
  req.Role.Name = role;
  req.Role.Users = std::vector<std::string>{std::string(user)};
  return doPost("/role", req);
}

base::Error BasicAuthClient::RemoveUserFromRole(std::string_view user, std::string_view role) {
  ApiRequest req = WithAction("remove-users");
  req.Role.Name = role;
  req.Role.Users = std::vector<std::string>{std::string(user)};
  return doPost("/role", req);
}

base::Error BasicAuthClient::AssignPermissionToRole(std::string_view role, std::string_view database, Permission perm) {
  ApiRequest req = WithAction("add-permissions");
  req.Role.Name = role;
  req.Role.Permissions = RequestPermissions{{std::string(database), {perm}}};
  return doPost("/role", req);
}

base::Error BasicAuthClient::DropRole(std::string_view role) {
  ApiRequest req = WithAction("delete");
  req.Role.Name = role;
  return doPost("/role", req);
}

namespace {

// A reply that does not decode: the decoder's words stay the error's text
// (for the log), and a client is told the console's own
// (dravenite::meta::ErrUnreadableReply). A failure of the reply budget
// while parsing is no such reply and stays as it is.
base::Error Unreadable(const base::Error& err) {
  if (err.Is(http::client::kErrPeerExchange)) return err;
  return dravenite::meta::UnreadableReply(err.Text());
}

// Whether a read's final reply (after the redirects it followed) is an
// answer: a node that failed, refused or did not know the path may send a
// body that reads as an empty list, and it lists nobody.
bool Answered(int status) { return status >= 200 && status < 300; }

// The error of a list that the meta node answered with a failure status.
base::Error ListFailed(int status, std::string_view what) {
  return dravenite::meta::FailedReply(fmt::format("the meta node answered {} to the list of {}", status, what));
}

}  // namespace

base::Result<std::vector<MetaUser>> BasicAuthClient::Users() {
  auto reply = doGet(pathToURL("/user"));
  if (!reply) return base::Fail(reply.error());
  if (!Answered(reply->http.status)) return base::Fail(ListFailed(reply->http.status, "users"));
  if (base::Error err = reply->Decoding()) return base::Fail(err);
  auto users = ParseUsersResponse(reply->http.body);
  if (!users) return base::Fail(Unreadable(users.error()));
  reply->Decoded();
  return std::move(users->Users);
}

base::Result<MetaUser> BasicAuthClient::User(std::string_view name) {
  auto reply = doGet(pathToURL("/user", "name=" + web::FormEscape(name)));
  if (!reply) return base::Fail(reply.error());
  if (base::Error err = reply->Decoding()) return base::Fail(err);
  auto users = ParseUsersResponse(reply->http.body);
  if (!users) return base::Fail(Unreadable(users.error()));
  reply->Decoded();
  // The node's reply may list other users too (an empty name lists them
  // all): only a user of exactly the name asked for is the answer.
  for (MetaUser& u : users->Users) {
    if (u.Name == name) return std::move(u);
  }
  // Only a node that answered the question tells that the user is not
  // there: the body of a refusal or of a node's failure may read as an
  // empty list too, and says nothing about him.
  if (const int status = reply->http.status; status != 200 && status != 404) {
    return base::Fail(dravenite::meta::FailedReply(
        fmt::format("the meta node answered {} to the look-up of a user, without the user", status)));
  }
  return base::Fail(ErrUnableToFindUser);
}

base::Result<metamaster::Roles> BasicAuthClient::Roles() {
  auto reply = doGet(pathToURL("/role"));
  if (!reply) return base::Fail(reply.error());
  if (!Answered(reply->http.status)) return base::Fail(ListFailed(reply->http.status, "roles"));
  if (base::Error err = reply->Decoding()) return base::Fail(err);
  metamaster::Roles roles;
  if (base::Error err = roles.UnmarshalJSON(reply->http.body)) return base::Fail(Unreadable(err));
  reply->Decoded();
  return roles;
}

base::Result<UserRoleAssignment> BasicAuthClient::UserRoleAssignments() {
  auto roles = Roles();
  if (!roles) return base::Fail(roles.error());
  // The roles' lists move into the assignments: the records stay those
  // whose room the decoding keeps.
  return AssignmentsOf(std::move(*roles));
}

base::Result<bool> BasicAuthClient::Authorized(std::string_view user, std::string_view resource, Permission perm) {
  const std::string query = web::Values::FromMap({
      {"name", {std::string(user)}},
      {"password", {std::string(kIgnoredPassword)}},
      {"permission", {std::string(dravenite::meta::String(perm))}},
      {"resource", {std::string(resource)}},
  }).Encode();
  auto reply = doGet(pathToURL("/authorized", query));
  if (!reply) return base::Fail(reply.error());
  return reply->http.status == 200;
}

base::Result<NodeURL> RedirectedLeader(const NodeURL& answered, std::string_view location) {
  if (location.empty()) return base::Fail("no Location in the redirect");
  auto target = ResolveLocation(answered, location);
  if (!target) return base::Fail(target.error());
  if (answered.Scheme == "https" && target->Scheme != "https")
    return base::Fail(fmt::format("redirect from https to {} refused", target->Scheme));
  return target->Origin();
}

base::Result<std::unique_ptr<BasicAuthClient>> NewBasicAuthClient(const std::vector<std::string>& addresses, bool tls,
                                                                  AuthClientOptions options) {
  if (addresses.empty()) return base::Fail("At least 1 Meta Node must be configured");
  std::vector<NodeURL> urls;
  urls.reserve(addresses.size());
  for (const std::string& a : addresses) {
    if (a.find("://") != std::string::npos) {
      auto u = ParseNodeURL(a);
      if (!u) return base::Fail(u.error());
      urls.push_back(std::move(*u));
      continue;
    }
    auto u = ParseNodeURL(std::string(tls ? "https://" : "http://") + a);
    if (!u || !u->User.empty() || !u->Path.empty() || !u->RawQuery.empty() || a.find('#') != std::string::npos)
      return base::Fail(fmt::format("invalid meta node address {}: want host or host:port", base::GoQuote(a)));
    urls.push_back(std::move(*u));
  }
  return std::make_unique<BasicAuthClient>(std::move(urls), options);
}

}  // namespace metamaster
