#include "actions/api/v1/setup/setup.h"

#include <nlohmann/json.hpp>

#include <string>

#include "actions/ctx/context.h"
#include "models/json.h"
#include "models/mapper.h"
#include "models/user.h"
#include "validate/errors.h"

namespace actions::api::v1::setup {

namespace {

const base::Error kErrNoTx = base::Error::New("the request has no store transaction");

ctx::Context& Console(web::Context& c) { return static_cast<ctx::Context&>(c); }

// Reads the JSON body onto a new console user; only JSON is accepted.
class UserBinder : public web::Binder {
 public:
  explicit UserBinder(models::User& u) : u_(u) {}
  base::Error FromJSON(std::string_view json) override {
    return base::Capture([&] { nlohmann::json::parse(json).get_to(u_); });
  }
  base::Error FromForm(const web::Values&) override { return web::ErrUnsupportedMediaType(); }

 private:
  models::User& u_;
};

base::Error ValidationFailed(ctx::Context& cc, const validate::Errors& errs) {
  return cc.JSON(400, errs.String());
}

}  // namespace

const base::Error& ErrLockedDown() {
  static const base::Error err = base::Error::Http(401, "This API has been locked down!");
  return err;
}

web::Handler MW_LockDown(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> base::Error {
    ctx::Context& cc = Console(c);
    models::Tx* tx = cc.TX();
    if (!tx) return kErrNoTx;
    auto users = models::Count(*tx, "users");
    if (!users) return cc.HandleError(users.error());
    if (*users > 0) return ErrLockedDown();
    return next(c);
  };
}

base::Error AdminCreate(web::Context& c) {
  ctx::Context& cc = Console(c);
  models::Tx* tx = cc.TX();
  if (!tx) return kErrNoTx;
  models::User u;
  UserBinder binder(u);
  if (base::Error err = c.Bind(binder)) return cc.HandleError(err);
  // The body chooses none of the stored bookkeeping.
  u.ID = 0;
  u.Hash.clear();
  u.InviteNonce.clear();
  u.CreatedAt = {};
  u.UpdatedAt = {};
  u.Admin = true;

  auto [errs, err] = models::CreateUser(*tx, u);
  if (err) return cc.HandleError(err);
  if (errs.HasAny()) return ValidationFailed(cc, errs);
  for (const models::UserClusterLink& given : u.ClusterLinks) {
    models::UserClusterLink link = given;
    link.ID = 0;
    link.UserID = u.ID;
    auto [lerrs, lerr] = models::CreateOrUpdateUserClusterLink(*tx, link);
    if (lerr) return cc.HandleError(lerr);
    if (lerrs.HasAny()) return ValidationFailed(cc, lerrs);
  }
  if (base::Error err = cc.Login(u)) return cc.HandleError(err);
  // The reply never carries the password back.
  nlohmann::ordered_json j = u;
  return cc.JSON(201, j.dump());
}

}  // namespace actions::api::v1::setup
