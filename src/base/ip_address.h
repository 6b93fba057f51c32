// IP addresses and networks as the console compares client addresses: an
// IPv4 or IPv6 address in its text form, and a network in CIDR notation
// ("10.0.0.0/8", "fd00::/8"). An IPv4 address written as IPv6
// ("::ffff:10.0.0.1", as a dual-stack listener reports IPv4 peers) is that
// IPv4 address.
//
// Thread safety: plain values and pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4 bytes, the rest 0
  bool v4 = false;

  // The usual text form ("10.0.0.1", "::1").
  std::string String() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// The address written as `text`: dotted IPv4, or IPv6 with or without
// brackets; no zone, port or surrounding blanks. Nothing for anything else
// (a host name, say).
std::optional<IPAddress> ParseIPAddress(std::string_view text);

struct IPNetwork {
  IPAddress base;  // with the bits past the prefix cleared
  int prefix = 0;  // leading bits that count: 0..32 for IPv4, 0..128 for IPv6

  // True when `a` lies in the network; an IPv4 address never lies in an
  // IPv6 network, nor the other way round.
  bool Contains(const IPAddress& a) const;
  // "10.0.0.0/8".
  std::string String() const;
};

// A network in CIDR notation, "address/prefix length"; a bare address is the
// network of that one address. Host bits set in the address are cleared
// ("10.1.2.3/8" is 10.0.0.0/8). The error names the text and what is wrong.
Result<IPNetwork> ParseIPNetwork(std::string_view text);

// Each text of a setting's list as ParseIPNetwork reads it; the first that
// is not a network is an error naming `key` and the text.
Result<std::vector<IPNetwork>> ParseIPNetworks(const std::vector<std::string>& texts, std::string_view key);

}  // namespace base
