#include "actions/ctx/error_handler.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/ctx/context.h"
#include "actions/ctx/json_error.h"
#include "actions/ctx/render_engine.h"
#include "actions/ctx/template_data.h"
#include "base/log_text.h"
#include "boxes/box.h"
#include "config/env.h"
#include "dravenite/meta/errors.h"
#include "http/client/change_watch.h"
#include "http/client/exchange.h"
#include "metamaster/call_gate.h"
#include "metamaster/service.h"
#include "models/conflict.h"
#include "models/tx.h"
#include "reverb/request_logger.h"
#include "web/local_path.h"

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

// The heading of the page of a status without a page of its own.
std::string_view FailureTitle(int status) {
  switch (status) {
    case 502: return "No usable answer";
    case 503: return "Not available right now";
    case 504: return "No answer in time";
    default: return web::StatusText(status);
  }
}

// The ways back that an error page offers beside the start page: the same
// path again, for a request that only reads ("retry_path"; without its
// query, which the page does not repeat, as it may carry a credential), and
// the overview of the path's cluster ("cluster_overview"), whose screens
// keep their menu while the cluster does not answer. For a signed-in user
// the page names the path's cluster ("cluster_frame"): the browser client
// draws that cluster's menu around it, as around its screens.
void SetWaysBack(Context& c) {
  const web::Request& req = c.Request();
  if ((req.method == "GET" || req.method == "HEAD") && web::IsLocalPath(req.raw_path)) c.Set("retry_path", req.raw_path);
  const std::string id = c.PathParam("cluster_id");
  const bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
  const std::string overview = "/clusters/" + id + "/overview";
  if (digits && req.raw_path != overview) c.Set("cluster_overview", overview);
  if (digits && c.CurrentUser() != nullptr) c.Set("cluster_frame", id);
}

// Renders `page`, or, for a status without a page of its own, the page
// "error" in the layout with the status and its heading.
void RenderPage(Context& c, int status, const std::string& page) {
  if (TemplateText(page + c.Extension())) {
    (void)c.HTML(status, page);
    return;
  }
  c.Set("status", std::to_string(status));
  c.Set("status_title", std::string(FailureTitle(status)));
  (void)c.HTML(status, "error");
}

// How the console answers the errors that are not plain HTTP errors, one row
// per error value (matched by identity, also through wrapping):
//   status       the status of a JSON answer; 0 for the status the error
//                carries, else 500
//   text         what a client reads; empty for the error's own text
//   page_status  the status of a page answer and `page` its template; 0
//                for the JSON answer's status and the page of that status
//   bare         `status` alone, without a body, in either form
//   bare_type    the Content-Type of a bare answer; empty for none
//   retry_after  the seconds a Retry-After header asks the client to wait
//                before sending the request again; 0 for no header
// A page answer of a row with a `text` of its own (other than its status's
// text) says it under the status's heading.
struct Refusal {
  const base::Error* err;
  int status = 0;
  std::string_view text;
  int page_status = 0;
  std::string_view page;
  bool bare = false;
  std::string_view bare_type{};
  int retry_after = 0;
};

const std::vector<Refusal>& Refusals() {
  static const std::vector<Refusal> rows = {
      // Ahead of the store's no-row error, which its look-up wraps.
      {&ErrInvitationGone, 404, web::StatusText(404), 404, "users/invitation_gone"},
      {&models::kErrNoRows, 404, web::StatusText(404), 404, "404"},
      // Ahead of the store's other failures, which it is one of.
      {&models::kErrCommitUnconfirmed, 504, kStoreCommitUnconfirmed, 0, ""},
      {&models::kErrConflict, 503, kStoreConflict, 0, "", false, {}, 1},
      {&models::kErrStore, 0, web::StatusText(500), 0, ""},
      // Ahead of the time-outs, which it is one of: the call was never sent.
      {&metamaster::ErrCallQueueTimeout(), 504, kClusterBusyTimedOut, 0, ""},
      // Ahead of the exchange's other failures, which it is one of.
      {&http::client::kErrTimeout, 504, kClusterTimedOut, 0, ""},
      {&http::client::kErrReplyBudget, 503, kReplyBudgetFull, 0, "", false, {}, 1},
      {&http::client::kErrPeerExchange, 0, kClusterExchangeFailed, 0, ""},
      // A node's reply the console could not decode: the decoder's words go
      // to the log only.
      {&dravenite::meta::ErrUnreadableReply, 0, kClusterReplyUnreadable, 0, ""},
      // A node's failure status where the console asked for what it holds:
      // no usable answer, its status going to the log only.
      {&dravenite::meta::ErrFailedReply, 0, kClusterExchangeFailed, 0, ""},
      {&metamaster::ErrClusterNotFound, 0, "", 404, "clusters/missing_cluster"},
      {&ErrNoClusters, 0, "", 412, "clusters/not_registered"},
      {&ErrBareServerError, 500, "", 0, "", true},
      {&ErrBareUnauthorized, 401, "", 0, "", true, "text/plain; charset=utf-8"},
  };
  return rows;
}

const Refusal* RefusalOf(const base::Error& err) {
  for (const Refusal& r : Refusals()) {
    if (err.Is(*r.err)) return &r;
  }
  return nullptr;
}

// What a client reads of the error: an HTTP error's own text, else the
// text of its row (a time-out as kClusterReadTimedOut when nothing the
// request sent a cluster may have changed it, `change_sent` false), else
// the error's own.
std::string ClientText(const base::Error& err, const Refusal* r, bool change_sent) {
  if (err.HttpStatus() != 0 || r == nullptr || r->text.empty()) return PublicErrorText(err);
  if (*r->err == http::client::kErrTimeout && !change_sent) return std::string(kClusterReadTimedOut);
  return std::string(r->text);
}

int JSONStatus(const base::Error& err, const Refusal* r) {
  if (r != nullptr && r->status != 0) return r->status;
  if (int s = err.HttpStatus(); s != 0) return s;
  return 500;
}

// The data key of the request's ChangeWatch, made by ErrorHandler.
constexpr std::string_view kChangeWatchKey = "_change_watch";

// Each answer returns the status it wrote.
int AnswerJSON(const base::Error& err, Context& c, const Refusal* r, bool change_sent) {
  const int status = JSONStatus(err, r);
  (void)c.JSON(status, web::ErrorJSON(ClientText(err, r, change_sent)));
  return status;
}

int AnswerPage(const base::Error& err, Context& c, const Refusal* r, bool change_sent) {
  c.Set("request", RequestJSON(c.Request()));
  if (r != nullptr && r->page_status != 0) {
    if (*r->err == metamaster::ErrClusterNotFound) c.Set("cluster_id", c.PathParam("cluster_id"));
    RenderPage(c, r->page_status, std::string(r->page));
    return r->page_status;
  }
  const int status = JSONStatus(err, r);
  // What failed, in the words a client may read: the text of the error's
  // row, or an HTTP error's own; the status's bare text says nothing more.
  std::string said;
  if (r != nullptr && !r->text.empty()) said = ClientText(err, r, change_sent);
  else if (r == nullptr && err.HttpStatus() != 0) said = err.Text();
  if (!said.empty() && said != web::StatusText(status)) c.Set("message", ShownErrorText(said));
  SetWaysBack(c);
  RenderPage(c, status, std::to_string(status));
  return status;
}

int Answer(const base::Error& err, Context& c, bool change_sent) {
  if (const std::string* body = JSONErrorBody(err)) {
    const int status = err.HttpStatus();
    (void)c.JSON(status, *body);
    return status;
  }
  const Refusal* r = RefusalOf(err);
  if (r != nullptr && r->retry_after > 0) c.Response().Header().Set("Retry-After", std::to_string(r->retry_after));
  if (r != nullptr && r->bare) {
    if (!r->bare_type.empty()) c.Response().Header().Set("Content-Type", std::string(r->bare_type));
    c.Response().WriteHeader(r->status);
    return r->status;
  }
  return c.WantsJSON() ? AnswerJSON(err, c, r, change_sent) : AnswerPage(err, c, r, change_sent);
}

}  // namespace

const base::Error ErrBareServerError = base::Error::New("Internal Server Error");
const base::Error ErrBareUnauthorized = base::Error::New("Unauthorized");
const base::Error ErrInvitationGone = base::Error::New("no pending invitation has this link");

std::string RequestJSON(const web::Request& r) {
  return ToJSON(RequestObject(r)).dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

int PublicErrorStatus(const base::Error& err) { return JSONStatus(err, RefusalOf(err)); }

bool ChangeSent(Context& c) {
  auto it = c.Data.find(kChangeWatchKey);
  const auto* watch = it == c.Data.end() ? nullptr : std::any_cast<http::client::ChangeWatch>(&it->second);
  return watch == nullptr || watch->Seen();
}

std::string PublicErrorText(const base::Error& err, Context& c) {
  return ClientText(err, RefusalOf(err), ChangeSent(c));
}

std::string ShownErrorText(std::string_view text) { return base::CutShown(text, base::GetLogBounds().line_bytes); }

std::string PublicErrorText(const base::Error& err) {
  if (err.HttpStatus() != 0) return err.Text();
  if (const Refusal* r = RefusalOf(err); r != nullptr && !r->text.empty()) return std::string(r->text);
  return err.Text();
}

namespace {

// What a log line's own start (its time, level and source) may take, left
// free by FailureLine so that the logger need not cut the line again.
constexpr std::size_t kLinePrefixRoom = 256;

// The log line of a failure: the route's handler, the request and the
// answer, then the error's text (which may quote what the request sent) in
// what is left of the line, each within the log's bounds.
std::string FailureLine(const base::Error& err, Context& c, int status) {
  const web::Request& req = c.Request();
  const web::RouteInfo* route = c.Route();
  std::string handler = route != nullptr && !route->handler_name.empty() ? route->handler_name : "no route";
  std::string line =
      fmt::format("{} ({} {}) answered {}: ", handler, reverb::EscapeControl(req.method), reverb::path(req), status);
  const std::size_t used = line.size() + kLinePrefixRoom;
  const std::size_t most = base::GetLogBounds().line_bytes;
  base::AppendEscaped(line, err.Text(), most > used + base::kLogCutMarkBytes ? most - used : base::kLogCutMarkBytes);
  return line;
}

}  // namespace

Handler ErrorHandler(Handler next) {
  return [next = std::move(next)](Context& c) -> base::Error {
    // Whether the request sent a cluster anything that may change it: its
    // time-out is then said as one the cluster may still carry out.
    const http::client::ChangeWatch changes;
    c.Set(std::string(kChangeWatchKey), changes);
    base::Error err = next(c);
    if (!err) return {};
    c.Set("error", err);
    const int status = Answer(err, c, changes.Seen());
    // Every failure is logged once, refusals included: here, naming the
    // route's handler, unless it was logged where it arose (Context::Error).
    // An answer a handler made of its own (a validation collection) is no
    // failure.
    const bool own_answer = JSONErrorBody(err) != nullptr && !err.Unwrap();
    if (!own_answer && !(c.Err() == err)) c.Error(base::Error::WithCause(FailureLine(err, c, status), err));
    return {};
  };
}

}  // namespace actions::ctx
