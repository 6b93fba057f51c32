// Random tokens: lower-case hexadecimal text from the system's secure random
// source (invitation and reset nonces, generated passwords).
//
// Thread safety: callable from any thread at once.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// `n` random lower-case hexadecimal characters.
Result<std::string> RandomHex(std::size_t n);

}  // namespace base
