#include "oauth/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace oauth {
namespace {

std::mutex g_ca_mu;
std::string& CAFile() {
  static std::string path;
  return path;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  HTTPReply* reply;
  std::size_t max;
  bool too_big = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->reply->body.size() + len > s->max) {
    s->too_big = true;
    return 0;
  }
  s->reply->body.append(data, len);
  return len;
}

}  // namespace

void SetCAFile(std::string path) {
  std::lock_guard<std::mutex> l(g_ca_mu);
  CAFile() = std::move(path);
}

std::string URLForLog(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_start = scheme_end + 3;
  const auto host_end = url.find('/', host_start);
  const auto authority = url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                                   : host_end - host_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

base::Result<HTTPReply> Send(const HTTPRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return base::Fail(fmt::format("http client: invalid header field {:?}", name));
  }
  GlobalInit();
  std::string ca;
  {
    std::lock_guard<std::mutex> l(g_ca_mu);
    ca = CAFile();
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Fail("http client: cannot create a handle");
  HTTPReply reply;
  Sink sink{&reply, req.max_reply_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (req.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* ct = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) reply.content_type = ct;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  std::string method = req.method;
  for (std::size_t i = 1; i < method.size(); ++i)
    if (method[i] >= 'A' && method[i] <= 'Z') method[i] = static_cast<char>(method[i] - 'A' + 'a');
  const std::string what = fmt::format("{} \"{}\"", method, URLForLog(req.url));
  if (sink.too_big) return base::Fail(fmt::format("{}: reply body larger than {} bytes", what, req.max_reply_bytes));
  if (rc != CURLE_OK) return base::Fail(fmt::format("{}: {}", what, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace oauth
