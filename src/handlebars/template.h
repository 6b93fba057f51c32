// Handlebars templates: parse once, render many times.
//
//   auto t = handlebars::Template::Parse("<p>{{user.email}}</p>", "home/index.html");
//   if (!t) return t.error();                       // "home/index.html:1:9: ..."
//   handlebars::RenderOptions opts;
//   opts.partials = [&](std::string_view name) { return LoadPartial(name); };
//   auto html = t->Render(data, opts);              // base::Result<std::string>
//
// Helpers kept in the data (a page's "yield" and "partial"):
//   handlebars::Object table = ...;
//   table.Set("partial", handlebars::Value::Func(
//       [&](const handlebars::HelperOptions& o) -> base::Result<handlebars::Value> {
//         std::string name = o.param(0).ToString();     // {{partial "_errors"}}
//         ... render it ...
//         return handlebars::Value::Safe(html);         // inserted unescaped
//       }));
//
// The template language:
//   {{path}} {{{path}}} {{&path}}      value, HTML-escaped / unescaped
//   a.b.c  this  .  ./a  ../a  a.[b c]  a/b   paths; @index @key @first @last
//                                      @root and caller data (RenderOptions::data)
//   {{helper arg "text" 1 2.5 true null key=value (sub expr)}}
//   {{#if x}}..{{else if y}}..{{else}}..{{/if}}   also unless, with, each
//   {{#each list as |item i|}}..{{else}}..{{/each}} (arrays and objects)
//   {{#name args}}..{{/name}}          caller block helper, or a section
//                                      over a data value when no helper has
//                                      that name; {{^name}}..{{/name}} inverse
//   {{lookup obj key}}                 built-in dynamic member lookup
//   {{> name}} {{> name ctx k=v}} {{> (expr)}} {{#> name}}fallback{{/name}}
//   {{> @partial-block}}  {{#*inline "name"}}..{{/inline}}
//   {{! comment }} {{!-- comment with }} --}}  \{{ literal braces
//   {{~x~}} strips white space beside the tag; block tags, comments and
//   partials alone on their line take the line with them.
//
// A name with arguments, or a block, is looked up first among the helpers of
// RenderOptions, then among the built-ins, then in the data (a function
// value there is called). A bare {{name}} prefers a helper of that name, then
// the data; a function value met on any path is called.
//
// Errors: Parse fails with a ParseError (kErrParse) that carries line and
// column; Render fails with kErrMissingHelper (a name with arguments that is
// neither helper nor function), kErrMissingPartial, kErrTooDeep (nesting
// deeper than RenderOptions::max_depth, such as a partial including itself),
// or the error a helper returned. No exception leaves this API.
//
// Thread safety: a Template is immutable after Parse and cheap to copy (the
// parsed tree is shared); one Template may be rendered from many threads at
// once, each with its own RenderOptions (helpers and lookups must then be
// safe to call concurrently).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "handlebars/value.h"

namespace handlebars {

// Fixed error values; the errors returned wrap one of them (test with Is).
extern const base::Error kErrParse;
extern const base::Error kErrMissingHelper;
extern const base::Error kErrMissingPartial;
extern const base::Error kErrTooDeep;

// A template text that cannot be parsed. Text():
// "<name>:<line>:<column>: <message>" (without "<name>:" for an unnamed
// template); line and column count from 1, the column in bytes.
class ParseError : public base::ErrorRep {
 public:
  ParseError(std::string name, int line, int column, std::string message);
  std::string Text() const override;
  const base::Error* Cause() const override { return &kErrParse; }
  const std::string& name() const { return name_; }
  int line() const { return line_; }
  int column() const { return column_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  int line_, column_;
  std::string message_;
};

namespace internal {
struct Program;
struct Node;
class Renderer;
}  // namespace internal

class Template;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
// Helpers by name.
using Helpers = std::unordered_map<std::string, Helper, StringHash, std::equal_to<>>;
// Finds the template of a partial by name; a failure stops the render.
using PartialLookup = std::function<base::Result<Template>(std::string_view name)>;

struct RenderOptions {
  // Helpers available to the template besides the built-ins (if, unless,
  // each, with, lookup); a helper of a built-in's name replaces it. Not
  // owned: must outlive the render.
  const Helpers* helpers = nullptr;
  // Resolves {{> name}}; without it every partial is missing (except inline
  // ones).
  PartialLookup partials;
  // Members of this object are the template's @-variables (@root is always
  // the render context).
  Value data;
  // Deepest nesting of blocks, partials and helper calls a render may reach.
  // Renders started by a helper inside a render count on top of the outer
  // render's depth (per thread), so templates that render each other
  // through helpers are bounded too.
  int max_depth = 200;
};

// What a helper or a function value receives. Valid only during the call:
// a helper must not keep it (or call Fn later).
class HelperOptions {
 public:
  // The name under which the helper was called ("" for a value reached by
  // a path such as a.b that is not a plain name).
  std::string_view name() const { return name_; }
  // Evaluated positional arguments.
  std::span<const Value> params() const { return params_; }
  // Positional argument i, null when absent.
  const Value& param(size_t i) const;
  // Evaluated hash arguments (key=value) in the order written.
  const Object& hash() const { return hash_; }
  // Hash argument `key`, null when absent.
  const Value& hash(std::string_view key) const;
  // The current context ("this").
  const Value& context() const { return *context_; }
  // An @-variable visible at the call (index, key, first, last, root,
  // caller data...), null when there is none.
  Value data(std::string_view name) const;

  // True when called as a block ({{#name}}...{{/name}}).
  bool is_block() const { return program_ != nullptr; }
  // Number of block parameters the block declares (as |a b|).
  size_t block_param_count() const;

  // Renders the block's main part with the current context, or with
  // `context`; `data` adds @-variables (such as "index") and
  // `block_params` fills the block's declared parameters in order. A
  // helper that is not called as a block gets "".
  base::Result<std::string> Fn() const;
  base::Result<std::string> Fn(const Value& context, const Object* data = nullptr,
                               std::span<const Value> block_params = {}) const;
  // The same for the {{else}} part; "" when the block has none.
  base::Result<std::string> Inverse() const;
  base::Result<std::string> Inverse(const Value& context, const Object* data = nullptr,
                                    std::span<const Value> block_params = {}) const;

 private:
  friend class internal::Renderer;
  HelperOptions() = default;

  std::string_view name_;
  std::vector<Value> params_;
  Object hash_;
  const Value* context_ = nullptr;
  internal::Renderer* renderer_ = nullptr;
  const void* frame_ = nullptr;  // the caller's scope in the renderer
  const internal::Program* program_ = nullptr;
  const internal::Program* inverse_ = nullptr;
};

// A parsed template. A default-constructed Template renders "".
class Template {
 public:
  Template() = default;

  // Parses `source`; `name` appears in error messages and is returned by
  // name(). Never throws; malformed input gives a ParseError.
  static base::Result<Template> Parse(std::string_view source, std::string_view name = "");

  // Renders against `context`.
  base::Result<std::string> Render(const Value& context, const RenderOptions& options = {}) const;
  // Renders, appending to `out`; on failure `out` holds a partial result.
  base::Error RenderTo(std::string& out, const Value& context, const RenderOptions& options = {}) const;

  const std::string& name() const;

 private:
  friend class internal::Renderer;
  std::shared_ptr<const internal::Program> program_;
};

// `text` with & < > " ' ` = replaced by HTML entities.
std::string EscapeHtml(std::string_view text);
void AppendEscapedHtml(std::string& out, std::string_view text);

}  // namespace handlebars
