// Where the meta client follows a redirect of a meta node.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dravenite::meta {

// The URL that `location` names when it came in answer to a request for
// `from`: absolute URLs stay, "//host/..." takes the scheme of `from`,
// "/path" its origin, anything else is taken relative to its folder. The
// target must be an http or https URL and may not step down from https to
// http; otherwise the error says why and the redirect is not followed.
base::Result<std::string> RedirectTarget(std::string_view from, std::string_view location);

}  // namespace dravenite::meta
