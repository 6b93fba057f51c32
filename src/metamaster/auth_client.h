// BasicAuthClient: the user and role client of one cluster.
//
// Drives the meta nodes' HTTP API under "/user", "/role" and "/authorized":
// creates cluster users, changes their password hashes, creates and deletes
// roles, puts users into roles, grants permissions, lists users and roles and
// asks whether a user holds a permission.
//
// Changes are POSTed as JSON (see auth_records.h) to the meta node currently
// taken for the leader. When that node answers 307, the client adopts the
// redirect target's scheme, user information and host as its leader for
// every later request and sends again, at most three times. Reads are GETs
// to the leader that follow 301, 302, 303 and 307 by themselves (at most 10
// in a row) and never change the leader. Every request has a time-out of 5
// seconds and a cap on the reply body; requests carry no authentication
// header of their own, and passwords travel only in POST bodies, never in
// URLs, errors or logs.
//
// A redirect may move a change to another meta node, but never from https to
// plain http, and only to an absolute http or https URL with a host.
//
// Thread safety: one client serves every request thread of its cluster at
// once. The leader is read and replaced under a lock; the last of two
// concurrent replacements wins.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "dravenite/meta/permission.h"
#include "metamaster/auth_records.h"
#include "metamaster/node_url.h"

namespace metamaster {

// Settings of a client; the defaults are the ones the console uses.
struct AuthClientOptions {
  base::Duration timeout = 5 * base::kSecond;        // every request, whole exchange
  std::size_t max_reply_bytes = 32u << 20;           // a longer reply body is an error
};

// "Unable to find user": the meta node lists no user of the asked name
// (compared by identity).
extern const base::Error ErrUnableToFindUser;

class BasicAuthClient {
 public:
  // Use NewBasicAuthClient.
  BasicAuthClient(std::vector<NodeURL> urls, AuthClientOptions options);

  BasicAuthClient(const BasicAuthClient&) = delete;
  BasicAuthClient& operator=(const BasicAuthClient&) = delete;

  // Changes; each returns the error of its POST, or none.

  // Creates a user holding all 16 console permissions on every database.
  base::Error AddGlobalAdmin(std::string_view user, std::string_view password);
  base::Error AddUserWithPassword(std::string_view user, std::string_view password);
  // `hash` is the password hash's bytes, sent as text.
  base::Error AddUserWithHash(std::string_view user, std::string_view hash);
  base::Error ChangePassword(std::string_view user, std::string_view hash);
  base::Error AssignPermissionToUser(std::string_view user, std::string_view database,
                                     dravenite::meta::Permission perm);
  base::Error CreateRole(std::string_view role);
  base::Error AssignRole(std::string_view user, std::string_view role);
  base::Error RemoveUserFromRole(std::string_view user, std::string_view role);
  base::Error AssignPermissionToRole(std::string_view role, std::string_view database,
                                     dravenite::meta::Permission perm);
  base::Error DropRole(std::string_view role);

  // Reads.

  // The lists (Users, Roles, UserRoleAssignments) answer an error, never an
  // empty list, when the meta node's final reply (after the redirects
  // followed) has a status outside 200-299, whatever its body reads as; such
  // an error unwraps to dravenite::meta::ErrFailedReply, as one of a reply
  // that does not decode unwraps to dravenite::meta::ErrUnreadableReply.

  // Every cluster user.
  base::Result<std::vector<MetaUser>> Users();
  // The user the meta node lists for `name`, its name compared byte for
  // byte; "Unable to find user" when a reply of status 200 or 404 lists no
  // user of exactly that name (other users in the reply are not taken for
  // him). A reply of any other status that lists no such user is an error
  // of its own (a failed reply): it tells nothing about the user.
  base::Result<MetaUser> User(std::string_view name);
  // Every role by name.
  base::Result<metamaster::Roles> Roles();
  // Every user that some role lists, with those roles.
  base::Result<UserRoleAssignment> UserRoleAssignments();
  // Whether the meta node answers 200 to the question whether `user` holds
  // `perm` on `resource`. Any other status is false without an error; a
  // transport failure is an error.
  base::Result<bool> Authorized(std::string_view user, std::string_view resource,
                                dravenite::meta::Permission perm);

  // A copy of the current leader's scheme, user information and host.
  NodeURL Leader() const;
  // The meta nodes as given at creation.
  const std::vector<NodeURL>& urls() const { return urls_; }

 private:
  struct Reply;
  // The full URL of `path` on the current leader.
  NodeURL pathToURL(std::string_view path, std::string raw_query = {}) const;
  base::Error doPost(std::string_view path, const ApiRequest& req);
  // One GET, following redirects.
  base::Result<Reply> doGet(NodeURL url);

  const std::vector<NodeURL> urls_;
  const AuthClientOptions options_;
  mutable std::mutex mu_;
  NodeURL leader_;  // guarded by mu_
};

// The leader a change moves to when the node at `answered` redirects it
// with 307 to `location` (resolved against `answered`): the target's scheme,
// user information and host. An empty or malformed Location, and a move
// from https to plain http, fail.
base::Result<NodeURL> RedirectedLeader(const NodeURL& answered, std::string_view location);

// The client of the meta nodes at `addresses` (never empty). An address that
// holds "://" is read as a full http or https URL whose scheme wins over
// `tls`; any other is a host with optional port, reached by https when `tls`
// is set, else http. The first address is the first leader.
base::Result<std::unique_ptr<BasicAuthClient>> NewBasicAuthClient(const std::vector<std::string>& addresses,
                                                                  bool tls, AuthClientOptions options = {});

}  // namespace metamaster
