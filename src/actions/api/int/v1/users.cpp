#include "actions/api/int/v1/users.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/after_commit.h"
#include "actions/ctx/cluster_changes.h"
#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "base/random_hex.h"
#include "config/load/load.h"
#include "mail/mail.h"
#include "models/administrators.h"
#include "models/bcrypt.h"
#include "models/json.h"
#include "models/mapper.h"
#include "models/store_errors.h"
#include "models/user.h"

namespace actions::api::int_::v1 {

namespace {

using support::Answer;

// 400 {"error": "You can not delete yourself!"}, in JSON whatever the
// request's Content-Type.
const base::Error kErrDeleteSelf =
    ctx::JSONError(400, web::ErrorJSON("You can not delete yourself!"));

// 400 {"error": ...} for a change that would leave the console without an
// administrator, in JSON whatever the request's Content-Type.
const base::Error kErrLastAdmin = ctx::JSONError(
    400, web::ErrorJSON("You can not remove the last administrator! Make another user an administrator first."));

// Refuses (kErrLastAdmin) when deleting the users `leaving`, or taking
// their administrator flag away, would leave no administrator.
base::Error KeepAnAdministrator(models::Tx& tx, const std::vector<std::int64_t>& leaving) {
  auto remains = models::AdministratorRemains(tx, leaving);
  if (!remains) return remains.error();
  return *remains ? base::Error{} : kErrLastAdmin;
}

// A user's JSON body plus the "old_password" that a change of one's own
// password or e-mail address gives.
class UserBodyBinder : public web::Binder {
 public:
  explicit UserBodyBinder(models::User& u) : u_(u) {}
  base::Error FromJSON(std::string_view json) override {
    nlohmann::json j;
    if (base::Error err = ctx::ParseJSONBody<models::User>(json, j)) return err;
    return ctx::CaptureJSON([&] {
      j.get_to(u_);
      if (auto it = j.find("old_password"); it != j.end() && it->is_string()) u_.OldPassword = it->get<std::string>();
    });
  }
  base::Error FromForm(const web::Values&) override { return web::ErrUnsupportedMediaType(); }

 private:
  models::User& u_;
};

using support::UserForAdmin;

// IDs bound in one statement at most: well below what every store takes
// (SQLite's 32766 placeholders, PostgreSQL's and MySQL's 65535).
constexpr std::size_t kIDsPerStatement = 500;

// Deletes the users with these IDs together with their cluster links and
// saved explorers.
base::Error DeleteUsers(models::Tx& tx, const std::vector<std::int64_t>& ids) {
  for (std::size_t from = 0; from < ids.size(); from += kIDsPerStatement) {
    const std::size_t to = std::min(ids.size(), from + kIDsPerStatement);
    std::string in = "(";
    std::vector<models::Value> args;
    for (std::size_t i = from; i < to; ++i) {
      in += i == from ? "?" : ", ?";
      args.emplace_back(ids[i]);
    }
    in += ")";
    for (const char* sql : {"delete from user_cluster_links where user_id in {}",
                            "delete from explorers where user_id in {}", "delete from users where id in {}"}) {
      if (base::Error err = tx.Exec(fmt::format(fmt::runtime(sql), in), args)) return err;
    }
  }
  return {};
}

// Shared by UsersUpdate and MeUpdate. `self`: through /me, where the record
// keeps its admin flag. Whoever changes their own password or e-mail address,
// on either route, gives the current password in "old_password": a session
// in the wrong hands can then neither set a password nor move the account to
// an address of its own (and reset the password from there).
base::Error UpdateUser(ctx::Context& c, std::int64_t id, bool self) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto u = models::First<models::User>(*tx, "id = ?", {id});
  if (!u) return u.error();
  const models::User stored = *u;
  UserBodyBinder binder(*u);
  if (base::Error err = c.Bind(binder)) return err;
  // What a body never chooses: the record's identity and bookkeeping, the
  // stored hash and the invitation.
  u->ID = stored.ID;
  u->Hash = stored.Hash;
  u->InviteNonce = stored.InviteNonce;
  // A link issued before its issue time was recorded keeps the deadline
  // that the row's last change gave it, which this write moves.
  u->InviteIssuedUnix = models::InviteIssuedUnixToKeep(stored);
  u->CreatedAt = stored.CreatedAt;
  if (self) u->Admin = stored.Admin;

  const models::User* me = c.CurrentUser();
  const bool sets_password = !u->Password.empty() || !u->PasswordConfirmation.empty();
  const bool own = me != nullptr && me->ID == stored.ID;
  if (own && (sets_password || !models::SameEmail(u->Email, stored.Email))) {
    models::User current = stored;
    current.Password = u->OldPassword;
    base::Error mismatch = u->OldPassword.empty() ? models::kErrPasswordMismatch : current.PasswordMatches();
    if (mismatch == bcrypt::kErrBusy) return mismatch;
    if (mismatch) {
      // Answered as a validation failure; the error says what it is, for
      // the sign-in limits that count it as a failed sign-in.
      validate::Errors errs;
      errs.Add("old_password", "Old Password is not correct.");
      return ctx::JSONError(400, errs.String(), models::kErrPasswordMismatch);
    }
  }
  if (sets_password) {
    validate::Errors errs = u->ValidatePassword();
    if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
    if (base::Error err = u->HashPassword()) return err;
    // A password set here ends any invitation or reset link still out.
    u->InviteNonce.clear();
  }
  validate::Errors errs = u->ValidateUpdate(*tx);
  // A new address must be one the console's mail reaches; one stored
  // before stays as it is.
  if (u->Email != stored.Email) {
    if (std::string refused = models::EmailNotAscii(u->Email); !refused.empty()) errs.Add("email", refused);
  }
  if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
  // An administrator's save of another user that changes nothing issues
  // his pending link again (Console users' "Issue the link again"); any
  // change leaves the link's issue time, so it does not extend the link.
  const bool unchanged = u->FirstName == stored.FirstName && u->LastName == stored.LastName &&
                         u->Email == stored.Email && u->Admin == stored.Admin && u->Hash == stored.Hash;
  if (!self && unchanged && !u->InviteNonce.empty()) models::IssueInviteNonce(*u, u->InviteNonce);
  if (stored.Admin && !u->Admin) {
    if (base::Error err = KeepAnAdministrator(*tx, {u->ID})) return err;
  }
  if (base::Error err = models::Update(*tx, *u)) {
    if (validate::Errors taken = models::TakenErrors(err, "Email"); taken.HasAny()) return ctx::ValidationFailed(400, taken);
    return err;
  }
  // A new password ends the user's other sessions; the one that changed it
  // stays signed in.
  if (u->Hash != stored.Hash && me != nullptr && me->ID == u->ID) {
    if (base::Error err = c.Login(*u)) return err;
  }
  if (base::Error err = u->DecorateUser(*tx)) return err;
  // The record as stored, with "password" and "confirmation" as the body
  // gave them; an administrator reads the invitation too (another user's).
  nlohmann::ordered_json j;
  if (me != nullptr && me->Admin)
    models::UserJSONForInviter(j, *u, me->ID);
  else
    models::UserJSONWithSecrets(j, *u);
  return Answer(c, 200, j);
}

}  // namespace

base::Error UsersIndex(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  const models::User* me = c.CurrentUser();
  if (me == nullptr || me->Admin) {
    auto users = models::All<models::User>(*tx);
    if (!users) return users.error();
    if (base::Error err = models::DecorateUsers(*tx, *users)) return err;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& u : *users) {
      if (me != nullptr) list.push_back(UserForAdmin(u, me->ID));
      else list.push_back(u);
    }
    return Answer(c, 200, list);
  }
  // A member of the cluster sees the other members only, as its screens
  // show them.
  auto cluster = c.CurrentCluster();
  if (!cluster) return cluster.error();
  auto users = models::UsersLinkedToCluster(*tx, cluster->ClusterID);
  if (!users) return users.error();
  if (base::Error err = models::DecorateUsers(*tx, *users)) return err;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& u : *users) list.push_back(support::UserForMember(u, cluster->ClusterID));
  return Answer(c, 200, list);
}

base::Error UsersShow(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  auto id = support::PathID(c, "user_id");
  if (!id) return id.error();
  auto u = models::First<models::User>(*tx, "id = ?", {*id});
  if (!u) return u.error();
  if (base::Error err = u->DecorateUser(*tx)) return err;
  return Answer(c, 200, UserForAdmin(*u, me->ID));
}

base::Error UsersCreate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  models::User u;
  if (base::Error err = support::BindJSON(c, u)) return err;
  u.ID = 0;
  u.Hash.clear();
  u.ClusterLinks.clear();
  auto nonce = base::RandomHex(64);
  if (!nonce) return nonce.error();
  models::IssueInviteNonce(u, std::move(*nonce));
  // Without a password of the administrator's choosing, the user gets a
  // generated one, which the answer carries (an administrator may set any
  // user's password anyway). The invited user may sign in with it, or
  // choose his own on the activation page; either ends the invitation.
  if (u.Password.empty()) {
    auto generated = base::RandomHex(20);
    if (!generated) return generated.error();
    u.Password = *generated;
  }
  u.PasswordConfirmation = u.Password;

  auto [errs, err] = models::CreateUser(*tx, u);
  if (validate::Errors taken = models::TakenErrors(err, "Email"); taken.HasAny()) return ctx::ValidationFailed(400, taken);
  if (err) return err;
  if (errs.HasAny()) return ctx::ValidationFailed(400, errs);
  auto message = mail::UserInviteEmail(u);
  if (!message) return message.error();
  // The invitation is out: a store conflict now fails the request rather
  // than invite him twice, with two nonces.
  ctx::ActedOutsideStore(c);
  if (base::Error err = mail::Send(std::move(*message))) return err;
  nlohmann::ordered_json j;
  models::UserJSONForInviter(j, u, me->ID);
  return Answer(c, 201, j);
}

base::Error UsersUpdate(ctx::Context& c) {
  auto id = support::PathID(c, "user_id");
  if (!id) return id.error();
  return UpdateUser(c, *id, false);
}

base::Error UsersDestroy(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  auto id = support::PathID(c, "user_id");
  if (!id) return id.error();
  auto u = models::First<models::User>(*tx, "id = ?", {*id});
  if (!u) return u.error();
  if (u->ID == me->ID) return kErrDeleteSelf;
  if (base::Error err = KeepAnAdministrator(*tx, {u->ID})) return err;
  ctx::LinksRemoved(c);
  if (base::Error err = DeleteUsers(*tx, {u->ID})) return err;
  return c.NoContent(200);
}

base::Error UsersDestroyBatch(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  // Each piece is a user's ID in its one spelling (support::ParseID), as on
  // every route that names a user: "07" or "+7" is refused, never read as
  // user 7, nor does it slip past the check of the signed-in user's own ID.
  std::vector<std::int64_t> ids;
  std::string list = c.Param("ids");
  const long long max = config::Config.Users.MaxBatchDelete;
  if (max > 0 && static_cast<long long>(std::count(list.begin(), list.end(), ',')) >= max)
    return base::Error::Http(400, fmt::format("at most {} users can be deleted at once", max));
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    std::string_view piece = std::string_view(list).substr(start, comma == std::string::npos ? comma : comma - start);
    auto id = support::ParseID(piece);
    if (!id) return base::Error::Http(400, fmt::format("\"{}\" is not a user ID", piece));
    if (*id != me->ID) ids.push_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) return base::Error::Http(400, "no user to delete");
  if (base::Error err = KeepAnAdministrator(*tx, ids)) return err;
  c.Logger().Info(fmt::format("deleting users {} with their cluster links and explorers", fmt::join(ids, ", ")));
  ctx::LinksRemoved(c);
  if (base::Error err = DeleteUsers(*tx, ids)) return err;
  return c.NoContent(200);
}

base::Error MeShow(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  if (base::Error err = me->DecorateUser(*tx)) return err;
  if (me->Admin) return Answer(c, 200, UserForAdmin(*me, me->ID));
  return Answer(c, 200, *me);
}

base::Error MeUpdate(ctx::Context& c) {
  auto me = support::SignedIn(c);
  if (!me) return me.error();
  return UpdateUser(c, me->ID, true);
}

}  // namespace actions::api::int_::v1
