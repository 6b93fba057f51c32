#include "metamaster/users_reader.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
#include "metamaster/client.h"
#include "metamaster/limits.h"

namespace metamaster {

std::optional<std::vector<MetaUser>> UsersReader::known(const Client& client) {
  if (!client.meta) return std::nullopt;
  return client.meta->CachedUsers();
}

void UsersReader::done(bool answered, bool refused) {
  std::lock_guard l(mu_);
  out_ = false;
  failed_ = !answered;
  if (refused) {
    refused_until_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(CurrentLimits().retry_interval);
  } else {
    refused_until_.reset();
  }
}

base::Result<std::vector<MetaUser>> UsersReader::ask(Client& client, bool unclaimed) {
  std::optional<http::client::UnregisteredScope> share;
  if (unclaimed) share.emplace();
  auto users = client.Users();
  done(users.has_value(), unclaimed && !users && users.error().Is(http::client::kErrReplyBound));
  return users;
}

std::optional<std::vector<MetaUser>> UsersReader::Read(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return std::nullopt;
  enum { kJoin, kAsk, kAskInBackground, kRefused } what;
  {
    std::lock_guard l(mu_);
    if (refused_until_ && std::chrono::steady_clock::now() < *refused_until_) {
      what = kRefused;
    } else if (out_) {
      what = kJoin;
    } else {
      out_ = true;
      what = failed_ ? kAskInBackground : kAsk;
    }
  }
  if (what == kRefused) return std::nullopt;
  if (what == kAsk) {
    auto users = ask(*client, unclaimed);
    if (!users) return std::nullopt;
    return std::move(*users);
  }
  if (what == kAskInBackground) {
    try {
      std::thread([self = shared_from_this(), client, unclaimed] { (void)self->ask(*client, unclaimed); }).detach();
    } catch (const std::system_error&) {
      done(false);  // no thread to be had: a later Read tries again
    }
  }
  // What the console holds of a cluster nobody claimed is no answer for the
  // list once its own answer failed.
  if (unclaimed && what == kAskInBackground) return std::nullopt;
  return known(*client);
}

std::optional<std::vector<MetaUser>> ListUsers(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return std::nullopt;
  return client->users_reader->Read(client, unclaimed);
}

}  // namespace metamaster
