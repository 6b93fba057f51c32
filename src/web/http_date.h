// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT").
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace web {

std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the IMF-fixdate form; nullopt for anything else.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

}  // namespace web
