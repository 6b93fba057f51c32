// Node registration: POST /api/v1/products.
//
// A node of a cluster announces itself with its products row as JSON
// ("cluster_id", "node_id", "name", "version", "host", "admin_url"); the row
// is created, or updated when the node registered before, and the console
// connects the cluster through the cluster registry (metamaster::M) at the
// node's "host": an http or https origin (scheme, host, optional port, at
// most the path "/"; anything more is refused with 422 under "host") whose
// host part is the meta node's address and whose scheme decides TLS.
// Answers 201 with the stored row, 422 with the validation collection
// {"errors": {...}}.
//
// "cluster_id" must be the cluster's ID as its nodes report it (decimal
// digits without sign or leading zeros, at most 2^64 - 1; 422 under
// "cluster_id" otherwise), the spelling every answer shows; the store keeps
// it as models::StoredID writes it.
//
// A cluster the store does not hold yet is connected through
// metamaster::Service::Register: it waits a bounded time for the node's
// first snapshot (500 "the meta node at <host> could not be reached" when
// it does not come, 500 "the meta node at <host> answered with meta data
// the console could not read" as soon as it does not decode; 503 when too
// many registrations wait already), and
// a node that reports another cluster than "cluster_id" is refused with 422.
// For a cluster the store holds, a node that registers again exactly as
// stored (host, admin_url, version) changes nothing stored: it is answered
// at once from the cluster's meta data while the cluster is connected, and
// otherwise connects the cluster through that node. Any other registration
// would change the cluster's rows. It must come from the node itself: the
// request's client address (reverb::ClientAddress) must be an address of the
// registration's host (403 otherwise, metamaster::CheckSentByNode), checked
// before anything else of the cluster, so that the answer to anyone else
// never tells whether the cluster lists the host. Then it is accepted only
// through metamaster::Service::VerifyNode: the cluster is connected (503
// otherwise), its meta data lists the node's address and, for a node ID not
// stored for the cluster, that ID (409 otherwise), and the node reached at
// the registration's address and scheme reports the cluster (503, 422); a
// new row takes the cluster's display name. The request's store transaction is
// suspended while the cluster is reached (models::Tx::Suspend): no other
// request waits on the store for a peer. The row is written only after the
// cluster accepted the node; a refusal or failure leaves the store as it was.
// The store keeps one row per node (cluster ID, node ID, name) however
// registrations of the node interleave: one that finds, or loses the race
// for, a row of its node stored meanwhile by another is answered 201 with
// that row when it is identical (host, admin_url, version), writing
// nothing, and otherwise writes itself over that row.
//
// Thread safety: the handler may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::v1 {

base::Error ProductsCreate(ctx::Context& c);

// Runs `next` only for a client address inside the registration networks
// (metamaster::CheckRegistrationNetwork); else answers 403 {"error": ...}
// before the body is read or anything is reached or stored.
ctx::Handler MW_RegistrationNetworks(ctx::Handler next);

}  // namespace actions::api::v1
