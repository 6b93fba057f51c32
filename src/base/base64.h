// Base64 (RFC 4648): the standard alphabet with "=" padding, as MIME
// encoded words and HTTP Basic credentials write it, and the URL alphabet
// ("-" and "_") without padding, as signed cookies and tokens write it.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view in);
std::string Base64URLEncode(std::string_view in);

// Unpadded base64url decoded; nothing for a character outside the URL
// alphabet (padding included) or a length that no encoding has.
std::optional<std::string> Base64URLDecode(std::string_view in);

}  // namespace base
