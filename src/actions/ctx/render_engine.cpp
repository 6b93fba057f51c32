/*
 * Renders a page by rendering its layout, which calls back into the engine for the page and its
 * partials. RenderTemplate puts the helpers into the context's data, converts the whole table once
 * into data_, and starts with the outer template; yield and partial then render nested templates
 * against that same data_. Template texts pass through a process-wide cache of parsed templates
 * shared by all requests, while the nesting depth and the data belong to one engine.
 */
#include "actions/ctx/render_engine.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "actions/ctx/context.h"
#include "actions/ctx/template_data.h"
#include "boxes/box.h"
#include "handlebars/template.h"

namespace actions::ctx {
namespace {
// Deepest nesting of partials; a template that includes itself stops here
// instead of exhausting the stack.
constexpr int kMaxPartialDepth = 32;
// Made on first use and never destroyed, so it stays usable while other static objects are torn
// down at exit.
TemplateSource& Source() {
  static TemplateSource* s = new TemplateSource;
  return *s;
}
}  // namespace

void SetTemplateSource(TemplateSource source) { Source() = std::move(source); }

base::Result<std::string> TemplateText(std::string_view name) {
  if (Source()) return Source()(name);
  return boxes::HTMLTemplates().FindString(name);
}

namespace {
// Parsed templates by name, reused only while the template's text is the
// same; a changed text (a template edited on disk in development) is parsed
// anew, so the cache is never seen from outside.
base::Result<handlebars::Template> Parsed(const std::string& name, const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::string, handlebars::Template>, std::less<>> cache;
  {
    // The lock covers only the lookup and the copy out, and parsing runs without it, so a long
    // parse does not hold up other requests. Two threads may therefore parse the same new text at
    // once; the later one simply stores its result over the other's.
    std::lock_guard<std::mutex> l(mu);
    auto it = cache.find(name);
    if (it != cache.end() && it->second.first == text) return it->second.second;
  }
  auto t = handlebars::Template::Parse(text, name);
  if (!t) return t;
  std::lock_guard<std::mutex> l(mu);
  // There is one entry per name, so a changed text replaces the old parse instead of piling up
  // beside it.
  cache[name] = {text, *t};
  return t;
}
}  // namespace

base::Result<std::string> RenderEngine::RenderNamed(const std::string& template_name) {
  auto text = TemplateText(template_name);
  if (!text) return base::Fail(text.error());
  auto tmpl = Parsed(template_name, *text);
  if (!tmpl) return base::Fail(tmpl.error());
  return tmpl->Render(data_);
}

std::string RenderEngine::partial(std::string_view name) {
  std::string template_name = std::string(name) + c_.Extension();
  std::string out;
  base::Error err = c_.LogRenderedTemplate(template_name, [&]() -> base::Error {
    // The page itself counts as a level, since yield goes through here. It starts at depth 0, so
    // 31 partials can nest below it, and the next one finds depth_ at 32 and fails.
    if (depth_ >= kMaxPartialDepth) {
      return c_.HandleError(base::Error::New(fmt::format("partials nested deeper than {}", kMaxPartialDepth)));
    }
    ++depth_;
    auto r = RenderNamed(template_name);
    // Counted down before the result is checked, so a failed partial does not use up depth for
    // those that follow it.
    --depth_;
    if (!r) return c_.HandleError(r.error());
    out = std::move(*r);
    return {};
  });
  // The failure becomes text instead of travelling up, which lets the surrounding template go on.
  // It is escaped here because the helpers hand the result on as Safe.
  if (err) {
    return fmt::format("Error rendering {}: {}", handlebars::EscapeHtml(template_name),
                       handlebars::EscapeHtml(err.Text()));
  }
  return out;
}

std::string RenderEngine::yield() { return partial(template_); }

base::Error RenderEngine::RenderTemplate(web::Response& w, std::string_view name) {
  template_ = std::string(name);
  // The helpers hold a pointer to this engine, so they may only be called while it exists.
  c_.Set("yield", handlebars::Value::Func([this](const handlebars::HelperOptions&) -> base::Result<handlebars::Value> {
           return handlebars::Value::Safe(yield());
         }));
  c_.Set("partial",
         handlebars::Value::Func([this](const handlebars::HelperOptions& o) -> base::Result<handlebars::Value> {
           return handlebars::Value::Safe(partial(o.param(0).ToString()));
         }));
  c_.Set("debug", handlebars::Value::Func([](const handlebars::HelperOptions& o) -> base::Result<handlebars::Value> {
           return handlebars::Value(handlebars::DebugString(o.param(0)));
         }));
  std::string outer = c_.Layout();
  // Without a layout the page is the outer template, so its failure is returned to the caller and
  // not shown in place.
  if (outer.empty()) outer = template_ + c_.Extension();
  // Must come after the helpers are set: data_ is built from the table as it stands now, and
  // nested templates see nothing added later.
  data_ = ToTemplateData(c_.Data);
  return c_.LogRenderedTemplate(outer, [&]() -> base::Error {
    auto r = RenderNamed(outer);
    if (!r) return c_.HandleError(r.error());
    w.Write(*r);
    return {};
  });
}

}  // namespace actions::ctx
