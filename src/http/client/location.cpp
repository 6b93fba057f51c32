/*
 * Reads a redirect target by shortening one view step by step: the fragment is cut, control
 * characters are refused, then scheme and authority are taken off, and what is left becomes the
 * request URI. NormalizeRequestURI does that last step and cannot report an error, so every
 * refusal comes from ParseLocation. A relative reference is not resolved against a base; it comes
 * back with an empty host.
 */
#include "http/client/location.h"

#include <cctype>

#include <fmt/format.h>

namespace http::client {

base::Result<Location> ParseLocation(std::string_view loc) {
  Location out;
  std::string_view rest = loc;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  for (unsigned char c : rest)
    if (c < 0x20 || c == 0x7f) return base::Fail(fmt::format("parse Location \"{}\": invalid control character in URL", loc));
  // A scheme: letters, digits, '+', '-', '.', starting with a letter, then ':'.
  std::size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
  // The scan stops at the first slash, so the colon in /a:b is not taken for the end of a scheme:
  // i is still 0 there.
  if (i > 0 && i < rest.size() && rest[i] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    rest.remove_prefix(i + 1);
    if (!rest.starts_with("//")) return base::Fail(fmt::format("parse Location \"{}\": no host", loc));
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // With neither a slash nor a question mark, end is npos and the whole rest is the authority.
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    for (char c : authority)
      if (c == ' ' || c == '/' || c == '\\') return base::Fail(fmt::format("parse Location \"{}\": invalid host", loc));
    out.host.assign(authority);
  }
  out.request_uri = NormalizeRequestURI(rest);
  return out;
}

std::string NormalizeRequestURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (path.empty() || path.front() != '/') out += '/';
  // Unsigned, so that bytes from 0x80 up pass the 0x7f test and their high half stays a valid
  // index into kHex.
  for (unsigned char c : path) {
    const bool bad = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
                     c == '{' || c == '|' || c == '}' || c == '#';
    if (bad) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace http::client
