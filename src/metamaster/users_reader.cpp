#include "metamaster/users_reader.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "dravenite/meta/permission_json.h"
#include "http/client/reply_budget.h"
#include "metamaster/bounded_runner.h"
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

UsersReader::Step UsersReader::begin() {
  std::lock_guard l(mu_);
  if (out_) return Step::kKnown;
  out_ = true;
  return failed_ ? Step::kAskInBackground : Step::kAsk;
}

void UsersReader::done(bool answered) {
  std::lock_guard l(mu_);
  out_ = false;
  failed_ = !answered;
}

void UsersReader::dropped() {
  std::lock_guard l(mu_);
  out_ = false;
}

namespace {

// The calls of one list that it waits for: their answers, and how many have
// not returned yet. The runner's tasks hold it, so a list that stopped
// waiting leaves nothing behind that a late answer could reach.
struct Round {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UsersJSON> users;  // (mu)
  std::size_t out = 0;           // (mu)
};

}  // namespace

std::vector<UsersJSON> UsersReader::readAll(const std::vector<std::shared_ptr<Client>>& clients,
                                            const std::shared_ptr<UsersReader>& only) {
  std::vector<UsersJSON> out(clients.size());
  auto round = std::make_shared<Round>();
  round->users.resize(clients.size());
  std::vector<bool> asked(clients.size(), false);
  std::optional<CallGate::TimePoint> until;
  bool unbounded = false;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::shared_ptr<Client>& client = clients[i];
    if (!client) continue;
    std::shared_ptr<UsersReader> reader = only ? only : client->users_reader;
    if (!reader) continue;
    switch (reader->begin()) {
      case Step::kKnown:
        out[i] = reader->known(*client);
        break;
      case Step::kAskInBackground:
        if (!UsersCalls().Post([reader, client] { reader->done(client->Users().has_value()); }))
          reader->done(false);  // no thread to be had: a later read tries again
        out[i] = reader->known(*client);
        break;
      case Step::kAsk: {
        const std::optional<CallGate::TimePoint> deadline = Client::DeadlineAfter(client->call_limits.auth);
        if (!deadline) unbounded = true;
        else if (!until || *deadline > *until) until = deadline;
        asked[i] = true;
        {
          std::lock_guard l(round->mu);
          round->out++;
        }
        auto call = [round, i, reader, client, deadline] {
          UsersJSON got;
          if (deadline && CallGate::TimePoint::clock::now() >= *deadline) {
            reader->dropped();  // the list stopped waiting before the call's turn came
          } else {
            auto users = client->Users();
            reader->done(users.has_value());
            if (users) got = reader->asked(*users);
          }
          std::lock_guard l(round->mu);
          round->users[i] = std::move(got);
          round->out--;
          round->cv.notify_all();
        };
        if (!UsersCalls().Post(call, true)) call();  // no thread to be had: ask on this one
        break;
      }
    }
  }
  std::unique_lock l(round->mu);
  auto all_back = [&] { return round->out == 0; };
  if (unbounded || !until)
    round->cv.wait(l, all_back);
  else
    round->cv.wait_until(l, *until, all_back);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (asked[i]) out[i] = round->users[i];
  }
  return out;
}

UsersJSON UsersReader::Read(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client) return nullptr;
  if (unclaimed) {
    Forget();
    return nullptr;
  }
  return readAll({client}, shared_from_this()).front();
}

UsersJSON ListUsers(const std::shared_ptr<Client>& client, bool unclaimed) {
  if (!client || !client->users_reader) return nullptr;
  return client->users_reader->Read(client, unclaimed);
}

std::vector<UsersJSON> ListUsersOf(const std::vector<std::shared_ptr<Client>>& clients) {
  return UsersReader::readAll(clients, nullptr);
}

}  // namespace metamaster
