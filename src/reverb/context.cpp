/*
 * Sets up one request's context over the router's and lends the router's response its own logger
 * until destruction. Layout, extension and validation errors live in the same Data table as values
 * stored through Set, so those keys are shared. Errors are recorded and logged here, and template
 * renders are timed.
 */
#include "reverb/context.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "reverb/request_logger.h"

namespace reverb {

Context::Context(web::Context& router_ctx) : inner_(router_ctx), logger_(stdout, "") {
  Session = sess::GetFromCtx(router_ctx);
  logger_.EnableColor(true);
  logger_.SetHeader(std::string(kLogLineTemplate));
  inner_.Response().SetLogger(&logger_);
  // Must precede SetLayout, which reads the extension to form "layouts/application.html".
  Data["extension"] = std::string(".html");
  SetLayout("application");
}

// The response holds a pointer to logger_, so it gets the router's logger back before that member
// is destroyed.
Context::~Context() { inner_.Response().SetLogger(&inner_.Logger()); }

const std::any* Context::Get(std::string_view key) {
  auto it = Data.find(key);
  return it == Data.end() ? nullptr : &it->second;
}

void Context::Set(std::string key, std::any value) { Data[std::move(key)] = std::move(value); }

void Context::Error(const base::Error& err, std::source_location loc) {
  last_error_ = err;
  logger_.Error(err.Text(), loc);
}

base::Error Context::HandleError(const base::Error& err, std::source_location loc) {
  // Passing loc on makes the log line name HandleError's caller, not this line.
  Error(err, loc);
  return err;
}

std::string Context::ContentType() { return std::string(RawRequest().header.Get("Content-Type")); }

namespace {
std::string TextAt(const DataTable& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return {};
  // Only an exact std::string counts; a stored const char* reads as "".
  if (auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}
}  // namespace

std::string Context::Layout() { return TextAt(Data, "_layout"); }

void Context::SetLayout(std::string_view name) {
  Data["_layout"] = std::string(name);
  // The extension is fixed at this moment; a later SetExtension leaves the stored layout
  // unchanged.
  if (!name.empty()) Data["_layout"] = fmt::format("layouts/{}{}", name, Extension());
}

std::string Context::Extension() {
  if (Data.find("extension") != Data.end()) return TextAt(Data, "extension");
  return ".html";
}

void Context::SetExtension(std::string_view ext) { Data["extension"] = std::string(ext); }

void Context::SetValidationErrors(std::any errors) { Data["validation_errors"] = std::move(errors); }

base::Error Context::LogRenderedTemplate(std::string_view name, const std::function<base::Error()>& render) {
  auto start = std::chrono::steady_clock::now();
  // The destructor does the noting, so it also happens when render throws.
  struct Finish {
    Context* c;
    std::string_view name;
    std::chrono::steady_clock::time_point start;
    ~Finish() {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                   .count();
      {
        std::lock_guard<std::mutex> l(c->mu_);
        c->RenderedTemplates.emplace_back(name);
      }
      // Without a request logger only the "Views" time is skipped; the line below is still
      // printed.
      if (auto* lg = c->GetAs<std::shared_ptr<reverb::Logger>>("lg"); lg && *lg) {
        (*lg)->AddDurations("Views", {d});
      }
      c->logger_.Print(fmt::format("  Rendered {} {}", name, FormatLogDuration(d)));
    }
  } finish{this, name, start};
  return render();
}

}  // namespace reverb
