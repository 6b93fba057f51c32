// Snake-case conversion of identifiers: lower-case words joined by "_".
//
// Words break where a lower-case letter or digit is followed by an upper-case
// letter, and inside a run of capitals before the last capital that starts a
// lower-case word ("HTTPServer" -> "http_server"). Common initialisms are
// kept as one word even when followed by a plural "s" ("URLs" -> "urls",
// "UserID" -> "user_id").
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace toml {

std::string ToSnakeCase(std::string_view name);

}  // namespace toml
