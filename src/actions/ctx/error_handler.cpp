#include "actions/ctx/error_handler.h"

#include <nlohmann/json.hpp>

#include "actions/ctx/context.h"
#include "actions/ctx/render_engine.h"
#include "actions/ctx/template_data.h"
#include "boxes/box.h"
#include "config/env.h"
#include "http/client/exchange.h"
#include "metamaster/service.h"
#include "models/tx.h"

namespace actions::ctx {
namespace {

nlohmann::ordered_json ToJSON(const handlebars::Value& v) {
  switch (v.kind()) {
    case handlebars::Value::Kind::kBool: return v.AsBool();
    case handlebars::Value::Kind::kInt: return v.AsInt();
    case handlebars::Value::Kind::kDouble: return v.AsDouble();
    case handlebars::Value::Kind::kString:
    case handlebars::Value::Kind::kSafeString: return v.AsString();
    case handlebars::Value::Kind::kArray: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v.AsArray()) out.push_back(ToJSON(e));
      return out;
    }
    case handlebars::Value::Kind::kObject: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsObject()) out[k] = ToJSON(e);
      return out;
    }
    default: return nullptr;
  }
}

void RenderPage(Context& c, int status, const std::string& page) {
  // A status without a page of its own gets its text as plain text.
  if (!TemplateText(page + c.Extension())) {
    (void)c.String(status, std::string(web::StatusText(status)));
    return;
  }
  (void)c.HTML(status, page);
}

ErrorTable MakeTable() {
  ErrorTable t;
  t.emplace_back(models::kErrNoRows, [](const base::Error&, Context& c) { RenderPage(c, 404, "404"); });
  t.emplace_back(metamaster::ErrClusterNotFound, [](const base::Error&, Context& c) {
    c.Set("cluster_id", c.PathParam("cluster_id"));
    RenderPage(c, 404, "clusters/missing_cluster");
  });
  return t;
}

void handleJSONErrors(const base::Error& err, Context& c) {
  int status = 500;
  if (err.Is(models::kErrNoRows)) {
    status = 404;
  } else if (int s = err.HttpStatus(); s != 0) {
    status = s;
  }
  (void)c.JSON(status, web::ErrorJSON(PublicErrorText(err)));
}

void handleHTMLErrors(const base::Error& err, Context& c) {
  c.Set("request", RequestJSON(c.RawRequest()));
  for (const auto& [e, fn] : HTMLErrors()) {
    if (err == e || err.Is(e)) {
      fn(err, c);
      return;
    }
  }
  if (int s = err.HttpStatus(); s != 0) {
    RenderPage(c, s, std::to_string(s));
    return;
  }
  RenderPage(c, 500, "500");
}

void handleErrors(const base::Error& err, Context& c) {
  if (c.ContentType() == "application/json") {
    handleJSONErrors(err, c);
  } else {
    handleHTMLErrors(err, c);
  }
}

}  // namespace

ErrorTable& HTMLErrors() {
  static ErrorTable* t = new ErrorTable(MakeTable());
  return *t;
}

ErrorFunc RenderWithStatus(int status, std::string page) {
  return [status, page = std::move(page)](const base::Error&, Context& c) { RenderPage(c, status, page); };
}

std::string RequestJSON(const web::Request& r) {
  return ToJSON(RequestObject(r)).dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string PublicErrorText(const base::Error& err) {
  if (err.HttpStatus() != 0) return err.Text();
  if (err.Is(models::kErrNoRows)) return std::string(web::StatusText(404));
  if (err.Is(models::kErrStore)) return std::string(web::StatusText(500));
  if (err.Is(http::client::kErrPeerExchange)) return std::string(kClusterExchangeFailed);
  return err.Text();
}

Handler ErrorHandler(Handler next) {
  return [next = std::move(next)](Context& c) -> base::Error {
    base::Error err = next(c);
    if (!err) return {};
    // A store failure that nobody logged on its way out (a failed commit, a
    // transaction that could not begin) is logged here, since its answer no
    // longer carries its text.
    if (err.Is(models::kErrStore) && !(c.Err() == err)) c.Error(err);
    c.Set("error", err);
    handleErrors(err, c);
    return {};
  };
}

}  // namespace actions::ctx
