// UsersReader: the cluster users of one cluster as the cluster list shows
// them, with at most one call to the cluster's meta nodes out at a time.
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
// the first waits on it.
//
// For a cluster that no console user has claimed (Service::Claimed), Read
// answers with the users of the cached meta data and asks the meta nodes
// nothing: that meta data is kept within the share of the reply budget for
// such clusters, while the meta nodes' own list could be of any size and
// take any time, and the list that every administrator asks for must not
// wait on, or read, what a cluster nobody has linked chooses to send.
//
// Each bundle holds one reader (Client::users_reader), made with it.
//
// Thread safety: Read may be called from any number of threads at once; the
// background call holds the bundle and the reader until it returns.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "metamaster/auth_records.h"

namespace metamaster {

class Client;

class UsersReader : public std::enable_shared_from_this<UsersReader> {
 public:
  // The users of `client`'s cluster (the bundle this reader belongs to):
  // none when neither the meta nodes nor the cached meta data can tell.
  std::optional<std::vector<MetaUser>> Read(const std::shared_ptr<Client>& client, bool unclaimed = false);

 private:
  // Records the end of the call that is out.
  void done(bool answered);
  // What the registry knows of the cluster's users, without a call.
  static std::optional<std::vector<MetaUser>> known(const Client& client);

  std::mutex mu_;
  bool out_ = false;     // a call to the meta nodes is out (mu_)
  bool failed_ = false;  // the last call that returned failed (mu_)
};

// The cluster users of `client` for the cluster list: its bundle's reader's
// Read.
std::optional<std::vector<MetaUser>> ListUsers(const std::shared_ptr<Client>& client, bool unclaimed = false);

}  // namespace metamaster
