/*
 * Decides whether a registration's client address is acceptable, by two independent checks. One
 * compares it with a process-wide list of networks, which is replaced whole and read as a
 * snapshot; the other compares it with the addresses of the host the registration names. A client
 * that does not parse as an address fails whenever there is something to compare it with.
 */
#include "metamaster/registration_sender.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "metamaster/host_lookup.h"

namespace metamaster {

namespace {

// Guards the pointer in Slot, not the list, which is const once published.
std::mutex g_mu;
// Starts as an empty list, so readers never meet a null pointer.
std::shared_ptr<const std::vector<base::IPNetwork>>& Slot() {
  static std::shared_ptr<const std::vector<base::IPNetwork>> list =
      std::make_shared<const std::vector<base::IPNetwork>>();
  return list;
}

}  // namespace

const base::Error ErrOutsideRegistrationNetworks =
    base::Error::Http(403, "registrations are not accepted from this address");
const base::Error ErrNotSentByNode = base::Error::Http(
    403, "this cluster is already registered, and a registration that changes it must come from the node it names");

base::Result<std::vector<base::IPNetwork>> RegistrationNetworksFromConfig(const config::ClustersConfig& c) {
  return base::ParseIPNetworks(c.RegistrationNetworks, "[clusters] registration-networks");
}

void SetRegistrationNetworks(std::vector<base::IPNetwork> networks) {
  auto list = std::make_shared<const std::vector<base::IPNetwork>>(std::move(networks));
  std::lock_guard<std::mutex> l(g_mu);
  Slot() = std::move(list);
}

base::Error CheckRegistrationNetwork(std::string_view client) {
  std::shared_ptr<const std::vector<base::IPNetwork>> networks;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // The copied pointer keeps this list alive if another replaces it during the check.
    networks = Slot();
  }
  // Comes before parsing, so with no networks set even an unparsable client is accepted.
  if (networks->empty()) return {};
  const auto address = base::ParseIPAddress(client);
  if (address && std::any_of(networks->begin(), networks->end(),
                             [&](const base::IPNetwork& n) { return n.Contains(*address); }))
    return {};
  return base::Error::WithCause(fmt::format("registrations are not accepted from {}", client),
                                ErrOutsideRegistrationNetworks);
}

base::Error CheckSentByNode(std::string_view client, const std::string& host) {
  auto refused = [&] {
    return base::Error::WithCause(
        fmt::format("{}: it came from {}, which is not an address of {}", ErrNotSentByNode.Text(), client, host),
        ErrNotSentByNode);
  };
  const auto address = base::ParseIPAddress(client);
  if (!address) return refused();
  // A literal address is compared as it is; only a name is looked up.
  if (const auto literal = base::ParseIPAddress(host)) return *literal == *address ? base::Error() : refused();
  auto addresses = LookUpHost(host);
  // A host that does not exist is a refusal; other lookup failures say nothing about the sender
  // and are returned as they are.
  if (!addresses) return addresses.error().Is(ErrNoSuchHost) ? refused() : addresses.error();
  // A name may have several addresses, and matching one of them is enough.
  if (std::find(addresses->begin(), addresses->end(), *address) == addresses->end()) return refused();
  return {};
}

}  // namespace metamaster
