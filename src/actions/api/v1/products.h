// Node registration: POST /api/v1/products.
//
// A node of a cluster announces itself with its products row as JSON
// ("cluster_id", "node_id", "name", "version", "host", "admin_url"); the row
// is created, or updated when the node registered before, and the console
// connects the cluster through the cluster registry (metamaster::M) at the
// node's "host": an http or https URL whose host part is the meta node's
// address and whose scheme decides TLS. Answers 201 with the stored row,
// 422 with the validation collection {"errors": {...}}.
//
// The cluster is connected through metamaster::Service::Register: a cluster
// already connected answers at once and accepts only a meta node its meta
// data lists (409 otherwise); a new one waits a bounded time for the node's
// first snapshot (503 "the meta node at <host> could not be reached" when it
// does not come; 503 too when too many registrations wait already), and a
// node that reports another cluster than "cluster_id" is refused with 422.
// The request's store transaction is suspended while the cluster is reached
// (models::Tx::Suspend): no other request waits on the store for a peer. The
// row is written only after the cluster accepted the node; a refusal or
// failure leaves the store as it was.
//
// Thread safety: the handler may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions::api::v1 {

base::Error ProductsCreate(ctx::Context& c);

}  // namespace actions::api::v1
