#include "metamaster/users_reader.h"

#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "dravenite/meta/permission_json.h"
#include "http/client/reply_budget.h"
#include "metamaster/client.h"

namespace metamaster {

// A text kept for the list, with the part of the reply budget it holds.
struct UsersReader::Kept {
  std::string json;
  http::client::ReplyReservation hold{false};
};

std::string UsersListJSON(const std::vector<MetaUser>& users) {
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  std::string out = "[";
  for (const auto& u : users) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    out += nlohmann::ordered_json(u.Name).dump(-1, ' ', false, kReplace);
    if (!u.Permissions.empty()) {
      out += ",\"permissions\":";
      out += nlohmann::ordered_json(u.Permissions).dump(-1, ' ', false, kReplace);
    }
    out += '}';
  }
  out += ']';
  return out;
}

UsersJSON UsersReader::known(const Client& client) {
  if (!client.meta) return nullptr;
  std::lock_guard l(make_mu_);
  std::shared_ptr<const void> from = client.meta->CachedMetaData();
  if (from && known_ && known_from_.lock() == from) return UsersJSON(known_, &known_->json);
  auto users = client.meta->CachedUsers();
  if (!users) return nullptr;
  auto made = std::make_shared<Kept>();
  made->json = UsersListJSON(*users);
  users.reset();
  UsersJSON text(made, &made->json);
  // Kept for the next lists only while the budget has room for it, and only
  // when newer meta data can be told apart.
  if (from && made->hold.Grow(made->json.size())) {
    known_ = std::move(made);
    known_from_ = from;
  } else {
    known_.reset();
    known_from_.reset();
  }
  return text;
}

UsersJSON UsersReader::asked(const std::vector<MetaUser>& users) {
  auto text = std::make_shared<const std::string>(UsersListJSON(users));
  std::lock_guard l(make_mu_);
  if (UsersJSON last = last_asked_.lock(); last && *last == *text) return last;
  last_asked_ = text;
  return text;
}

void UsersReader::Forget() {
  std::lock_guard l(make_mu_);
  known_.reset();
  known_from_.reset();
  last_asked_.reset();
}

void UsersReader::done(bool answered) {
  std::lock_guard l(mu_);
  out_ = false;
  failed_ = !answered;
}

UsersJSON UsersReader::Read(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return nullptr;
  if (unclaimed) {
    Forget();
    return nullptr;
  }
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
    if (!users) return nullptr;
    return asked(*users);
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

UsersJSON ListUsers(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return nullptr;
  return client->users_reader->Read(client, unclaimed);
}

}  // namespace metamaster
