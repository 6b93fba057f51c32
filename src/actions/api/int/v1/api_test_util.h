// Test fixture of this folder: the application router over a migrated
// SQLite store on loopback, console users that sign in through the real
// sign-in form, and JSON requests with their session cookies.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_test_util.h"
#include "models/user.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions::api::int_::v1::testing {

using actions::testing::Headers;
using Json = nlohmann::ordered_json;

class ApiTest : public actions::testing::AppOnLoopback {
 protected:
  void SetUp() override {
    actions::testing::AppOnLoopback::SetUp();
    Serve();
  }

  // One request; a body is sent as JSON unless `content_type` says else.
  web::testing::Reply Do(const std::string& method, const std::string& target, const std::string& cookie = "",
                         const std::string& body = "", std::string content_type = "application/json") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (!content_type.empty() && (!body.empty() || method == "POST" || method == "PUT"))
      h.emplace_back("Content-Type", content_type);
    return Send(method, target, h, body);
  }

  static Json Parse(const web::testing::Reply& r) {
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  models::User AddUser(const std::string& email, bool admin = false, const std::string& first = "Ann",
                       const std::string& last = "Lee") {
    models::User u;
    u.FirstName = first;
    u.LastName = last;
    u.Email = email;
    u.Password = kPassword;
    u.Admin = admin;
    return StoreUser(u);
  }

  // Signs the user in through the sign-in form; the session cookie.
  std::string SignIn(const models::User& u) {
    auto r = Do("POST", "/auth", "", "email=" + u.Email + "&password=" + kPassword,
                "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 302) << r.body;
    std::string set(r.header.Get("Set-Cookie"));
    return set.substr(0, set.find(';'));
  }

  template <class R>
  std::vector<R> All(const std::string& where = "", const std::vector<models::Value>& args = {}) {
    std::vector<R> out;
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) -> base::Error {
      auto rows = models::All<R>(tx, where, args);
      if (!rows) return rows.error();
      out = std::move(*rows);
      return {};
    }));
    return out;
  }

  template <class R>
  void Insert(R& r) {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, r); }));
  }

  static constexpr char kPassword[] = "s3cret-pass";
};

}  // namespace actions::api::int_::v1::testing
