// The render engine: page names to HTML.
//
// Renders a page inside the current layout with the Handlebars engine against
// the request's whole data table and writes the result to the response in one
// piece. Templates come from the HTML template box and are read and parsed
// anew for every render. The data table gets three helpers:
//
//   {{yield}}             the current page, unescaped
//   {{partial "_name"}}   another template, unescaped
//   {{debug value}}       the value in literal notation, escaped
//
// A page or partial that fails inside the layout shows "Error rendering
// <name>: <error>" (HTML-escaped) in its place and the page goes on; a layout
// that fails writes nothing and returns the error. Every template is timed
// and logged through the context ("  Rendered <name> <time>").
//
// Thread safety: used by its request's thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handlebars/value.h"
#include "web/response.h"

namespace actions::ctx {

class Context;

// Where template texts come from: the HTML template box unless replaced.
using TemplateSource = std::function<base::Result<std::string>(std::string_view name)>;
// Replaces the source (tests); an empty function restores the box. Call
// before requests are served.
void SetTemplateSource(TemplateSource source);
// The text of a template by its name with extension.
base::Result<std::string> TemplateText(std::string_view name);

class RenderEngine {
 public:
  explicit RenderEngine(Context& c) : c_(c) {}

  // Renders the page (in its layout) into the router's response, so the bytes
  // are counted in the request log's Size.
  base::Error RenderTemplate(web::Response& w, std::string_view name);

  // The helpers.
  std::string yield();
  std::string partial(std::string_view name);

 private:
  base::Result<std::string> RenderNamed(const std::string& template_name);

  Context& c_;
  std::string template_;
  handlebars::Value data_;
  int depth_ = 0;
};

}  // namespace actions::ctx
