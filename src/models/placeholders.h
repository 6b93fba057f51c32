// Statement placeholders: the store layer writes "?" for each bound value;
// SOCI's drivers take named ":pN" placeholders.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace models::internal {

// Rewrites "?" placeholders (outside quotes) into the driver's ":pN" form,
// numbered from 1 in order.
std::string RewritePlaceholders(std::string_view sql);

}  // namespace models::internal
