#include "metamaster/users_reader.h"

#include <system_error>
#include <thread>
#include <utility>

#include "metamaster/client.h"

namespace metamaster {

std::optional<std::vector<MetaUser>> UsersReader::known(const Client& client) {
  if (!client.meta) return std::nullopt;
  return client.meta->CachedUsers();
}

void UsersReader::done(bool answered) {
  std::lock_guard l(mu_);
  out_ = false;
  failed_ = !answered;
}

std::optional<std::vector<MetaUser>> UsersReader::Read(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return std::nullopt;
  if (unclaimed) return known(*client);
  enum { kJoin, kAsk, kAskInBackground } what;
  {
    std::lock_guard l(mu_);
    if (out_) {
      what = kJoin;
    } else {
      out_ = true;
      what = failed_ ? kAskInBackground : kAsk;
    }
  }
  if (what == kAsk) {
    auto users = client->Users();
    done(users.has_value());
    if (!users) return std::nullopt;
    return std::move(*users);
  }
  if (what == kAskInBackground) {
    try {
      std::thread([self = shared_from_this(), client] { self->done(client->Users().has_value()); }).detach();
    } catch (const std::system_error&) {
      done(false);  // no thread to be had: a later Read tries again
    }
  }
  return known(*client);
}

std::optional<std::vector<MetaUser>> ListUsers(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return std::nullopt;
  return client->users_reader->Read(client, unclaimed);
}

}  // namespace metamaster
