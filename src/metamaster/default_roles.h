// The permissions the console grants on a cluster, in the order they are
// sent: those of a global administrator (the "Global Admin" role made on a
// newly registered cluster, and the cluster user the setup API makes) and
// those of the "Admin" role made beside it.
//
// Thread safety: constants; any thread.
#pragma once

#include "dravenite/meta/permission.h"

namespace metamaster::default_roles {

using P = dravenite::meta::Permission;

inline constexpr P kGlobalAdminPermissions[] = {
    P::ViewAdmin, P::ViewTavisketch, P::CreateDatabase, P::CreateUserAndRole,
    P::AddRemoveNode, P::DropDatabase, P::DropData, P::ReadData,
    P::WriteData, P::Rebalance, P::ManageShard, P::ManageContinuousQuery,
    P::ManageQuery, P::ManageSubscription, P::Monitor, P::CopyShard,
};
inline constexpr P kAdminPermissions[] = {
    P::ViewAdmin, P::ViewTavisketch, P::CreateDatabase, P::CreateUserAndRole,
    P::DropDatabase, P::DropData, P::ReadData, P::WriteData,
    P::ManageContinuousQuery, P::ManageQuery, P::ManageSubscription, P::Monitor,
};

}  // namespace metamaster::default_roles
