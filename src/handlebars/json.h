// Template data from JSON documents.
//
// Kept apart from value.h so that only callers that hold JSON pay for the
// JSON library; this header needs only its forward declarations.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "handlebars/value.h"

namespace handlebars {

// The JSON value as template data: objects keep their member order (the
// order nlohmann::json stores, which is sorted by key; ordered_json keeps
// insertion order), integers become int64 (unsigned ones beyond its range
// become doubles), other numbers doubles.
Value FromJson(const nlohmann::json& j);
Value FromJson(const nlohmann::ordered_json& j);

// Parses JSON text into template data, keeping the member order of the
// text. Fails with the parser's message on malformed text.
base::Result<Value> ParseJson(std::string_view text);

}  // namespace handlebars
