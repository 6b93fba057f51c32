// A cluster's user and role API for tests where every call fails with
// "not expected in this test"; fakes override the calls their test makes.
//
// Thread safety: stateless; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "metamaster/client.h"

namespace actions::testing {

// Each override that can report an error returns the shared one from Unexpected(), directly as a
// base::Error or wrapped by base::Fail where the method yields a base::Result. A fake derives from
// this class and replaces just the calls its test answers, as FakeAuthClient does with Authorized,
// so an unplanned call surfaces as an error instead of passing for a success.
class UnexpectedAuthClient : public metamaster::AuthClient {
 public:
  base::Error AddGlobalAdmin(std::string_view, std::string_view) override { return Unexpected(); }
  base::Error AddUserWithHash(std::string_view, std::string_view) override { return Unexpected(); }
  base::Error AddUserWithPassword(std::string_view, std::string_view) override { return Unexpected(); }
  base::Error AssignPermissionToRole(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return Unexpected();
  }
  base::Error AssignPermissionToUser(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return Unexpected();
  }
  base::Error AssignRole(std::string_view, std::string_view) override { return Unexpected(); }
  base::Result<bool> Authorized(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return base::Fail(Unexpected());
  }
  base::Error ChangePassword(std::string_view, std::string_view) override { return Unexpected(); }
  base::Error CreateRole(std::string_view) override { return Unexpected(); }
  base::Error DropRole(std::string_view) override { return Unexpected(); }
  // The return type has no room for an error, so this call yields an empty NodeURL instead of
  // failing; a test that depends on the leader must override it.
  metamaster::NodeURL Leader() const override { return {}; }
  base::Error RemoveUserFromRole(std::string_view, std::string_view) override { return Unexpected(); }
  base::Result<metamaster::Roles> Roles() override { return base::Fail(Unexpected()); }
  base::Result<metamaster::MetaUser> User(std::string_view) override { return base::Fail(Unexpected()); }
  base::Result<metamaster::UserRoleAssignment> UserRoleAssignments() override { return base::Fail(Unexpected()); }
  base::Result<std::vector<metamaster::MetaUser>> Users() override { return base::Fail(Unexpected()); }

  static const base::Error& Unexpected() {
    // Built on the first call and shared afterwards; a local static is initialised once even with
    // concurrent callers, which the const reference relies on.
    static const base::Error err = base::Error::New("not expected in this test");
    return err;
  }
};

}  // namespace actions::testing
