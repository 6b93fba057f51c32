/*
 * Converts between bytes and base64 text by regrouping bits. One encoder serves both public forms,
 * which differ in alphabet and padding; only the unpadded URL form is decoded.
 */
#include "base/base64.h"

namespace base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  std::size_t i = 0;
  // Written as a sum because `in.size() - 2` would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts a byte from 0x80 could be sign-extended and index outside the alphabet.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = in.size() - i;
  if (left == 0) return out;
  // One or two bytes remain, with zeros below them. For "f" (0x66) the indexes are 25 and 32,
  // giving "Zg", then two "=" when padding.
  unsigned v = static_cast<unsigned char>(in[i]) << 16;
  if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (left == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - left, '=');
  return out;
}

int URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in) { return Encode(in, kStd, true); }

std::string Base64URLEncode(std::string_view in) { return Encode(in, kURL, false); }

std::optional<std::string> Base64URLDecode(std::string_view in) {
  // A single leftover character carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = URLValue(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are never cleared: they shift off the top, and the mask below hides
    // them.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "Zg", acc is 25 * 64 + 32 = 1632 with 12 bits held; shifted right by 4 it gives 102,
      // "f".
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace base
