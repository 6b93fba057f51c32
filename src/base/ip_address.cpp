/*
 * Parses, prints and matches IP addresses and CIDR networks on top of inet_pton and inet_ntop.
 * Parsing brings values to one form: IPv4-mapped IPv6 becomes plain IPv4, and a network's host
 * bits are cleared. Equality and Contains rely on that form and compare bytes directly.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace base {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int Bits(const IPAddress& a) { return a.v4 ? 32 : 128; }

}  // namespace

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // INET6_ADDRSTRLEN counts the terminating NUL, so a text of that length is already too long.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IPAddress out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(out.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    // The IPv4 part moves to the front and the rest is zeroed, so the result equals the one parsed
    // from dotted text.
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::memset(out.bytes.data() + 4, 0, 12);
    out.v4 = true;
  }
  return out;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  if (a.v4 != base.v4) return false;
  int left = prefix;
  for (std::size_t i = 0; left > 0; ++i, left -= 8) {
    const std::uint8_t mask = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
    // Only the candidate is masked, so base must already have its host bits cleared, as
    // ParseIPNetwork leaves it.
    if ((a.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

std::string IPNetwork::String() const { return fmt::format("{}/{}", base.String(), prefix); }

Result<IPNetwork> ParseIPNetwork(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text; the prefix then stays at
  // full length.
  auto address = ParseIPAddress(text.substr(0, slash));
  if (!address) return Fail(fmt::format("\"{}\" is not an IP network (address/prefix length)", text));
  IPNetwork out{*address, Bits(*address)};
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    int n = -1;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // from_chars stops at the first character it can't use, so "8x" is caught by comparing p with
    // the end.
    if (len.empty() || len.size() > 3 || ec != std::errc() || p != len.data() + len.size() || n < 0 ||
        n > Bits(*address))
      return Fail(fmt::format("\"{}\": the prefix length must be 0 to {}", text, Bits(*address)));
    out.prefix = n;
  }
  int left = out.prefix;
  for (auto& b : out.base.bytes) {
    b &= left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - left));
    left -= 8;
  }
  return out;
}

Result<std::vector<IPNetwork>> ParseIPNetworks(const std::vector<std::string>& texts, std::string_view key) {
  std::vector<IPNetwork> out;
  for (const std::string& text : texts) {
    auto network = ParseIPNetwork(text);
    // The first bad text ends the whole list, and networks already read are dropped.
    if (!network) return Fail(fmt::format("{}: {}", key, network.error().Text()));
    out.push_back(*network);
  }
  return out;
}

}  // namespace base
