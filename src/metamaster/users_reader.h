// UsersReader: the cluster users of one cluster as the cluster list shows
// them, with at most one call to the cluster's meta nodes out at a time.
//
// The users come as the JSON text of the list ("name", and "permissions"
// left out when empty), made once and shared read-only by every request
// that shows it, so that lists asked for at once hold one copy of a long
// user list rather than one each.
//
// A read asks the meta nodes (Client::Users) and waits for the answer when
// no call is out and the last one answered: the call runs on the runner of
// the list's calls (UsersCalls), which has at most Limits::list_calls of
// them out at once for every list and cluster together, and the read waits
// at most the user API's own time limit, its wait for a place on the runner
// included. A read that comes while a call is out (running, or waiting for
// its place), or after the last call failed (the cluster does not answer),
// does not wait on the cluster: it answers with what the registry knows,
// the users of the cluster's cached meta data (MetaClient::CachedUsers).
// After a failed call such a read also hands the next call to the runner,
// behind the calls that reads wait for, so that a later read learns when the
// cluster answers again. So requests at once cause one call per cluster,
// however many lists and clusters there are no more calls than the bound
// run at once, and while a cluster does not answer no request after the
// first waits on it. The text of the cached meta data's users is made once
// per snapshot (one making at a time) and kept, counted in the reply budget,
// until newer meta data arrives; the text of a call's answer is shared with
// the next call's when the users are the same.
//
// For a cluster that no console user has claimed (Service::Claimed), the
// list asks nothing of its reader: nobody acts on such a cluster until a
// user is linked to it, and the list that every administrator asks for must
// neither wait on, nor grow with, what a cluster nobody has linked chooses
// to send. Read with `unclaimed` set answers none in the same way.
//
// Each bundle holds one reader (Client::users_reader), made with it.
//
// Thread safety: Read, ListUsers, ListUsersOf and Forget may be called from
// any number of threads at once; a call on the runner holds the bundle and
// the reader until it returns.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metamaster/auth_records.h"

namespace metamaster {

class Client;

// The JSON text of a list of cluster users as the cluster list shows it;
// null when the users are not known.
using UsersJSON = std::shared_ptr<const std::string>;

// The JSON text of `users`: one {"name", "permissions"} object each,
// "permissions" left out when empty; invalid UTF-8 replaced.
std::string UsersListJSON(const std::vector<MetaUser>& users);

class UsersReader : public std::enable_shared_from_this<UsersReader> {
 public:
  // The users of `client`'s cluster (the bundle this reader belongs to):
  // none when neither the meta nodes nor the cached meta data can tell, and
  // for an unclaimed cluster.
  UsersJSON Read(const std::shared_ptr<Client>& client, bool unclaimed = false);
  // Lets go of the users kept for the list (the cluster lost its claim).
  void Forget();

 private:
  friend std::vector<UsersJSON> ListUsersOf(const std::vector<std::shared_ptr<Client>>& clients);
  struct Kept;
  // The reads of ListUsersOf, each by its client's reader, or by `only` (Read).
  static std::vector<UsersJSON> readAll(const std::vector<std::shared_ptr<Client>>& clients,
                                        const std::shared_ptr<UsersReader>& only);
  // What a read does: answer from what the registry knows (a call is out),
  // ask and wait, or answer so and ask in the background (the last call
  // failed). Asking marks a call out.
  enum class Step { kKnown, kAsk, kAskInBackground };
  Step begin();
  // Records the end of the call that is out.
  void done(bool answered);
  // The call that was out was never made: the next read asks.
  void dropped();
  // What the registry knows of the cluster's users, without a call.
  UsersJSON known(const Client& client);
  // The text of a call's answer.
  UsersJSON asked(const std::vector<MetaUser>& users);

  std::mutex mu_;
  bool out_ = false;     // a call to the meta nodes is out (mu_)
  bool failed_ = false;  // the last call that returned failed (mu_)

  std::mutex make_mu_;                   // one text made at a time
  std::weak_ptr<const void> known_from_;  // the meta data `known_` was made of (make_mu_)
  std::shared_ptr<const Kept> known_;     // (make_mu_)
  std::weak_ptr<const std::string> last_asked_;  // (make_mu_)
};

// The cluster users of `client` for the cluster list: its bundle's reader's
// Read.
UsersJSON ListUsers(const std::shared_ptr<Client>& client, bool unclaimed = false);

// The cluster users of each of `clients` (claimed clusters) for one cluster
// list, in their order, each read as Read reads one: the calls are handed to
// the runner together and waited for together, until the longest of their
// user API time limits has passed since the list began; a call that has not
// answered by then leaves its cluster's users none. A null client, or one
// without a reader, has none.
std::vector<UsersJSON> ListUsersOf(const std::vector<std::shared_ptr<Client>>& clients);

}  // namespace metamaster
