/*
 * Settles which address a request goes by: the host is split from the connection's peer, and the
 * forwarding header is read only when that host parses and lies in a configured network.
 * ParseProxyTrust builds a rule and SetProxyTrust swaps it into one mutex-guarded slot. The
 * one-argument ClientAddress copies the pointer out of that slot, then works on its copy without
 * the lock.
 */
#include "reverb/client_address.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace reverb {

namespace {

std::mutex g_mu;
// Hold g_mu while using the returned reference, since SetProxyTrust replaces the pointer behind
// it.
std::shared_ptr<const ProxyTrust>& Slot() {
  static std::shared_ptr<const ProxyTrust> rule = std::make_shared<const ProxyTrust>();
  return rule;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Trusted(const base::IPAddress& address, const ProxyTrust& trust) {
  return std::any_of(trust.proxies.begin(), trust.proxies.end(),
                     [&](const base::IPNetwork& n) { return n.Contains(address); });
}

// The entries of every line of `header`, in order, empty ones left out.
std::vector<std::string_view> Entries(const web::Headers& header, std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view line : header.Values(name)) {
    while (true) {
      const std::size_t comma = line.find(',');
      if (std::string_view entry = Trim(line.substr(0, comma)); !entry.empty()) out.push_back(entry);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The forwarded client address, or nothing when the header does not name
// one the walk can read.
std::optional<base::IPAddress> Forwarded(const web::Request& req, const ProxyTrust& trust) {
  const std::vector<std::string_view> entries = Entries(req.header, trust.header);
  std::optional<base::IPAddress> address;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    address = base::ParseIPAddress(*it);
    // An unreadable entry ends the walk instead of being skipped, even after proxies were passed,
    // and the caller falls back to the peer.
    if (!address) return std::nullopt;
    if (!Trusted(*address, trust)) return address;
  }
  return address;  // every entry a trusted proxy: the left-most, if any
}

}  // namespace

base::Result<ProxyTrust> ParseProxyTrust(const std::vector<std::string>& proxies, std::string_view header) {
  ProxyTrust out;
  auto networks = base::ParseIPNetworks(proxies, "trusted-proxies");
  if (!networks) return base::Fail(networks.error());
  out.proxies = std::move(*networks);
  // The comparison is exact, letter case included.
  if (header != kForwardedFor && header != kRealIP)
    return base::Fail(fmt::format("client-address-header: \"{}\" is neither \"{}\" nor \"{}\"", header, kForwardedFor,
                                  kRealIP));
  out.header = std::string(header);
  return out;
}

void SetProxyTrust(ProxyTrust trust) {
  auto rule = std::make_shared<const ProxyTrust>(std::move(trust));
  std::lock_guard<std::mutex> l(g_mu);
  Slot() = std::move(rule);
}

std::string PeerHost(std::string_view ra) {
  // The last colon is the port's: "[::1]:80" gives "[::1]", then "::1" once the brackets go.
  const std::size_t colon = ra.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = ra.substr(0, colon);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return "";
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return "";  // an IPv6 address without brackets cannot be split
  }
  return std::string(host);
}

std::string ClientAddress(const web::Request& req, const ProxyTrust& trust) {
  std::string peer = PeerHost(req.remote_addr);
  const auto peer_address = base::ParseIPAddress(peer);
  if (!peer_address || !Trusted(*peer_address, trust)) return peer;
  const auto forwarded = Forwarded(req, trust);
  return forwarded ? forwarded->String() : peer;
}

std::string ClientAddress(const web::Request& req) {
  std::shared_ptr<const ProxyTrust> rule;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // The copied pointer keeps this rule alive if SetProxyTrust swaps in another meanwhile.
    rule = Slot();
  }
  return ClientAddress(req, *rule);
}

}  // namespace reverb
