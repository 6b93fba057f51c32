// User-cluster links through the internal API: which cluster user a console
// user acts as on one cluster (the signed proxies put that name into their
// bearer tokens). Links are listed, created, changed and deleted one at a
// time or in batches, per cluster user of a cluster or per console user.
//
//   GET    /api/int/v1/clusters/:cluster_id/user_links                       UserClusterLinksIndex
//   POST   /api/int/v1/clusters/:cluster_id/user_links                       UserClusterLinksCreate (admin)
//   PUT    /api/int/v1/clusters/:cluster_id/user_links/:user_cluster_link_id UserClusterLinksUpdate (admin)
//   DELETE /api/int/v1/clusters/:cluster_id/user_links/:user_cluster_link_id UserClusterLinksDestroy (admin)
//   GET    /api/int/v1/clusters/:cluster_id/user_links/batch/:cluster_user   BatchUserClusterLinksIndex
//   POST   /api/int/v1/clusters/:cluster_id/user_links/batch/:cluster_user   BatchUserClusterLinksCreate (admin)
//   DELETE /api/int/v1/clusters/:cluster_id/user_links/batch/:cluster_user   BatchUserClusterLinksDestroy (admin)
//   POST   /api/int/v1/users/:user_id/cluster_links/batch                    UserClusterLinksBatchCreate (admin)
//
// A console user has at most one link per cluster: creating a second one
// changes the stored link's cluster user instead. Creations answer the links
// as stored (their IDs and times, also of a link that was there before) and
// never fail for another request writing the same link at that moment
// (models::CreateOrUpdateUserClusterLinks). Batch creations check every
// entry first and answer the first invalid one with 400 and its validation
// collection, writing none. Deletions never touch the signed-in user's own
// links and never report a missing link.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::int_::v1 {

base::Error UserClusterLinksIndex(ctx::Context& c);
base::Error UserClusterLinksCreate(ctx::Context& c);
base::Error UserClusterLinksUpdate(ctx::Context& c);
base::Error UserClusterLinksDestroy(ctx::Context& c);
base::Error BatchUserClusterLinksIndex(ctx::Context& c);
base::Error BatchUserClusterLinksCreate(ctx::Context& c);
base::Error BatchUserClusterLinksDestroy(ctx::Context& c);
base::Error UserClusterLinksBatchCreate(ctx::Context& c);

}  // namespace actions::api::int_::v1
