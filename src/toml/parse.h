// The TOML parse driver.
//
// `toml::Parse` turns the bytes of a document into its syntax tree in two
// passes: the matcher checks the whole text against the grammar and records
// its tokens; only when everything matched are the tokens replayed, in order,
// to the syntax-tree builder. A document that does not match fails with
// "toml: line %d: parse error"; a builder failure is returned as the builder
// formatted it ("toml: line %d: %v").
//
// Input handling: the bytes are read as UTF-8, each byte of an invalid
// sequence becoming U+FFFD. The text ends at its last code point; a final
// U+0004 is taken as the end marker, but a U+0004 anywhere before the last
// code point makes the document fail to parse rather than cutting it short.
// Nesting deeper than the matcher allows fails with
// "toml: line %d: nesting too deep".
//
// Safe to call from several threads at once; nothing is shared between calls.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "toml/ast/table.h"

namespace toml {

// Largest document accepted, in bytes. A configuration file is a few
// kilobytes; the bound keeps the matcher's memory (a few tokens per
// character) within reach of any machine.
inline constexpr size_t kMaxDocumentSize = size_t{8} << 20;

base::Result<std::unique_ptr<ast::Table>> Parse(std::string_view data);

}  // namespace toml
