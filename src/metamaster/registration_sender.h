// Where node registrations may come from.
//
// Registration is public: nodes announce themselves. Two rules bound who
// may send one, both on the client address the console counts
// (reverb::ClientAddress: the connection's peer, or the address a trusted
// proxy forwards):
// - `[clusters] registration-networks` (CIDR networks; none, the default,
//   allows every address): a registration from outside them is refused
//   before anything is reached or stored (CheckRegistrationNetwork).
// - A registration that would change what the console stores of a
//   registered cluster must come from the node it names: the client address
//   must be an address of the host of the registration's "host"
//   (CheckSentByNode, with LookUpHost).
//
// Thread safety: SetRegistrationNetworks may run while requests are served
// (each check sees the old or the new list whole); the checks may run on
// any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "config/configuration.h"

namespace metamaster {

// 403: the client address lies outside the registration networks.
extern const base::Error ErrOutsideRegistrationNetworks;
// 403: a change of a registered cluster sent from another address than the
// node's.
extern const base::Error ErrNotSentByNode;

// The networks of the configuration's [clusters] table; an entry that is not
// a network is an error naming the key and the entry.
base::Result<std::vector<base::IPNetwork>> RegistrationNetworksFromConfig(const config::ClustersConfig& c);

// The process's list; `server` start-up sets it from the configuration.
void SetRegistrationNetworks(std::vector<base::IPNetwork> networks);

// No error when registrations are accepted from `client`, else
// ErrOutsideRegistrationNetworks naming it.
base::Error CheckRegistrationNetwork(std::string_view client);

// No error when `client` is an address of `host` (a literal address,
// compared as it is, or a host name, looked up with LookUpHost; without port
// or brackets). Otherwise ErrNotSentByNode naming
// both, or the lookup's failure when the host's addresses could not be
// learnt (ErrHostLookup, ErrTooManyRegistrations; 503).
base::Error CheckSentByNode(std::string_view client, const std::string& host);

}  // namespace metamaster
