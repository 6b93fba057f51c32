#include "reverb/client_address.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace reverb {

namespace {

std::mutex g_mu;
std::shared_ptr<const TrustedProxies>& Slot() {
  static std::shared_ptr<const TrustedProxies> list = std::make_shared<const TrustedProxies>();
  return list;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 address written as IPv6 ("::ffff:10.0.0.1") is its IPv4 address.
std::string_view Plain(std::string_view address) {
  address = Trim(address);
  if (address.starts_with("[") && address.ends_with("]")) address = address.substr(1, address.size() - 2);
  if (address.size() > 7 && (address.starts_with("::ffff:") || address.starts_with("::FFFF:")) &&
      address.find('.') != std::string_view::npos)
    address.remove_prefix(7);
  return address;
}

bool Trusted(std::string_view address, const TrustedProxies& trusted) {
  address = Plain(address);
  return !address.empty() &&
         std::any_of(trusted.begin(), trusted.end(), [&](const std::string& t) { return Plain(t) == address; });
}

}  // namespace

void SetTrustedProxies(TrustedProxies addresses) {
  auto list = std::make_shared<const TrustedProxies>(std::move(addresses));
  std::lock_guard<std::mutex> l(g_mu);
  Slot() = std::move(list);
}

TrustedProxies CurrentTrustedProxies() {
  std::lock_guard<std::mutex> l(g_mu);
  return *Slot();
}

std::string PeerHost(std::string_view ra) {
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

std::string ClientAddress(const web::Request& req, const TrustedProxies& trusted) {
  std::string peer = PeerHost(req.remote_addr);
  if (!Trusted(peer, trusted)) return peer;
  if (std::string_view real = Trim(req.header.Get("X-Real-IP")); !real.empty()) return std::string(real);
  // Each proxy appends the peer it saw: walking back from the end, the first
  // address that is not one of ours is the client.
  std::string_view fwd = req.header.Get("X-Forwarded-For");
  while (!fwd.empty()) {
    const std::size_t comma = fwd.rfind(',');
    std::string_view hop = Trim(comma == std::string_view::npos ? fwd : fwd.substr(comma + 1));
    if (!hop.empty() && !Trusted(hop, trusted)) return std::string(hop);
    fwd = comma == std::string_view::npos ? std::string_view() : fwd.substr(0, comma);
  }
  return peer;
}

std::string ClientAddress(const web::Request& req) {
  std::shared_ptr<const TrustedProxies> list;
  {
    std::lock_guard<std::mutex> l(g_mu);
    list = Slot();
  }
  return ClientAddress(req, *list);
}

}  // namespace reverb
