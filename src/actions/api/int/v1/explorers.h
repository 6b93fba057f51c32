// Saved data-explorer views through the internal API. The browser client
// keeps its explorer state (an opaque JSON document held as text) per
// console user and cluster.
//
//   POST   /api/int/v1/explorers               ExplorersCreate   201
//   GET    /api/int/v1/explorers?cluster_id=1  ExplorersIndex    200
//   GET    /api/int/v1/explorers/:explorer_id  ExplorersShow     200
//   PUT    /api/int/v1/explorers/:explorer_id  ExplorersUpdate   200
//   DELETE /api/int/v1/explorers/:explorer_id  ExplorersDestroy  204
//
// An explorer belongs to the signed-in user who created it: a body's
// "user_id" is ignored, and an explorer of another user is not found (404)
// for reading, changing and deleting. An explorer is saved for ("cluster_id")
// a cluster its user may see only, an administrator's any cluster and
// anyone else's a cluster he is linked to (403 otherwise); an empty
// "cluster_id" names no cluster.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::int_::v1 {

base::Error ExplorersCreate(ctx::Context& c);
base::Error ExplorersIndex(ctx::Context& c);
base::Error ExplorersShow(ctx::Context& c);
base::Error ExplorersUpdate(ctx::Context& c);
base::Error ExplorersDestroy(ctx::Context& c);

}  // namespace actions::api::int_::v1
