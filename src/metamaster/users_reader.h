// UsersReader: the cluster users of one cluster as the cluster list shows
// them, with at most one call to the cluster's meta nodes out at a time.
//
// The users come as the JSON text of the list ("name", and "permissions"
// left out when empty), made once and shared read-only by every request
// that shows it, so that lists asked for at once hold one copy of a long
// user list rather than one each.
//
// Read asks the meta nodes (Client::Users) on the caller's thread and waits
// for the answer when no call is out and the last one answered: the user
// API's own time limit bounds that wait. A Read that comes while a call is
// out, or after the last call failed (the cluster does not answer), does not
// wait on the cluster: it answers with what the registry knows, the users of
// the cluster's cached meta data (MetaClient::CachedUsers). After a failed
// call such a Read also starts the next call, on a thread of its own, so
// that a later Read learns when the cluster answers again. So requests at
// once cause one call, and while a cluster does not answer no request after
// the first waits on it. The text of the cached meta data's users is made
// once per snapshot (one making at a time) and kept, counted in the reply
// budget, until newer meta data arrives; the text of a call's answer is
// shared with the next call's when the users are the same.
//
// For a cluster that no console user has claimed (Service::Claimed), Read
// answers with none and reads nothing: nobody acts on such a cluster until
// a user is linked to it, and the list that every administrator asks for
// must neither wait on, nor grow with, what a cluster nobody has linked
// chooses to send.
//
// Each bundle holds one reader (Client::users_reader), made with it.
//
// Thread safety: Read and Forget may be called from any number of threads
// at once; the background call holds the bundle and the reader until it
// returns.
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
  struct Kept;
  // Records the end of the call that is out.
  void done(bool answered);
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

}  // namespace metamaster
