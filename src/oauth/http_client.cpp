#include "oauth/http_client.h"

#include <mutex>

#include "http/client/exchange.h"
#include "web/headers.h"

namespace oauth {
namespace {

std::mutex g_ca_mu;
std::string& CAFile() {
  static std::string path;
  return path;
}

}  // namespace

void SetCAFile(std::string path) {
  std::lock_guard<std::mutex> l(g_ca_mu);
  CAFile() = std::move(path);
}

base::Result<HTTPReply> Send(const HTTPRequest& req) {
  http::client::Request out;
  out.method = req.method;
  out.url = req.url;
  out.accept.clear();  // only the caller's Accept, if any
  for (const auto& [name, value] : req.headers) {
    if (web::EqualFold(name, "Content-Type")) {
      out.content_type = value;
    } else {
      out.headers.emplace_back(name, value);
    }
  }
  if (req.method == "POST") {
    out.body = req.body;
    if (out.content_type.empty()) out.content_type = "application/x-www-form-urlencoded";
  }
  out.timeout = req.timeout_ms * base::kMillisecond;
  out.max_reply_bytes = req.max_reply_bytes;
  out.hide_query_in_errors = true;  // a profile request's query carries the access token
  {
    std::lock_guard<std::mutex> l(g_ca_mu);
    out.ca_file = CAFile();
  }
  auto reply = http::client::Send(out);
  if (!reply) return base::Fail(reply.error());
  HTTPReply in;
  in.status = reply->status;
  in.body = std::move(reply->body);
  for (const auto& [name, value] : reply->headers) {
    if (web::EqualFold(name, "Content-Type")) in.content_type = value;
  }
  return in;
}

}  // namespace oauth
