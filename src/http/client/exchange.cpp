#include "http/client/exchange.h"

#include "http/client/call_deadline.h"
#include "http/client/change_watch.h"
#include "http/client/reply_budget.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"

namespace http::client {
namespace {

std::atomic<base::Duration> g_connect_timeout{10 * base::kSecond};
std::atomic<base::Duration> g_total_timeout{60 * base::kSecond};

long Millis(base::Duration d) { return static_cast<long>((d + base::kMillisecond - 1) / base::kMillisecond); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The header fields of one reply, all responses of the exchange together,
// may take this much.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;

struct Sink {
  Reply* reply;
  std::size_t max;
  ReplyReservation budget{};
  std::size_t header_bytes = 0;
  bool too_big = false;
  bool headers_too_big = false;
  bool over_budget = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string& body = s->reply->body;
  const size_t need = body.size() + len;
  if (s->max != 0 && need > s->max) {
    s->too_big = true;
    return 0;  // aborts the transfer
  }
  // The room the body takes counts against the budget: grown here, in
  // doublings up to the bound, so what is held is what is counted. The
  // larger buffer is counted before it is made and the one it replaces
  // only given back once freed: while the bytes are copied, both are held.
  const size_t counted = s->budget.held() > s->header_bytes ? s->budget.held() - s->header_bytes : 0;
  if (need > counted) {
    size_t room = std::max({need, 2 * counted, size_t{16} << 10});
    if (s->max != 0) room = std::min(room, s->max);
    // Short of room for a doubling, just what this piece needs.
    if (!s->budget.Grow(room)) {
      room = need;
      if (!s->budget.Grow(room)) {
        s->over_budget = true;
        return 0;
      }
    }
    {
      // A fresh string of exactly that room: reserve on the body itself may
      // round up to twice its capacity, past what was counted.
      std::string bigger;
      bigger.reserve(room);
      bigger.append(body);
      body.swap(bigger);
    }
    s->budget.Shrink(counted);
  }
  body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->header_bytes + len > kMaxHeaderBytes) {
    s->headers_too_big = true;
    return 0;
  }
  if (!s->budget.Grow(len)) {
    s->over_budget = true;
    return 0;
  }
  s->header_bytes += len;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    s->reply->location.clear();  // a new response begins
    s->reply->headers.clear();
    std::string_view rest = line;
    const auto sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    s->reply->status_text.assign(rest);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    s->reply->headers.emplace_back(std::string(name), std::string(v));
  }
  if (name.size() == 8 && curl_strnequal(name.data(), "location", 8)) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    s->reply->location.assign(v);
  }
  return len;
}

// The URL as it may appear in errors and logs: without user info.
std::string Redacted(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_start = scheme_end + 3;
  const auto host_end = url.find_first_of("/?#", host_start);
  const auto at = url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos : host_end - host_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + "xxxxx@" + std::string(url.substr(host_start + at + 1));
}

// Runs the transfer on a multi handle, looking at `cancel` between waits of
// at most 50 ms.
CURLcode PerformCancelable(CURL* h, const std::atomic<bool>& cancel, bool* canceled) {
  CURLM* m = curl_multi_init();
  if (m == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  for (;;) {
    if (cancel.load()) {
      *canceled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, 50, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

// One handle per thread, reset between exchanges: a thread that asks the
// same node again reuses the open connection instead of making a new one.
CURL* ThreadHandle() {
  struct Owner {
    CURL* h = curl_easy_init();
    ~Owner() {
      if (h != nullptr) curl_easy_cleanup(h);
    }
  };
  thread_local Owner owner;
  return owner.h;
}

// Checks the caller's header fields; an error names the field, never its value
// (which may be a credential).
base::Error CheckHeaders(const Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (!base::IsToken(name)) return base::Error::New(fmt::format("http client: invalid header field name \"{}\"", name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::Error::New(fmt::format("http client: invalid header field value for \"{}\"", name));
  }
  return {};
}

}  // namespace

const base::Error kErrPeerExchange = base::Error::New("the exchange with the peer failed");
const base::Error kErrTimeout = base::Error::WithCause("the peer did not answer in time", kErrPeerExchange);
const base::Error kErrReplyBound =
    base::Error::WithCause("the peer's reply went beyond what the console reads", kErrPeerExchange);
const base::Error kErrReplyTooLarge = base::Error::WithCause("the peer's reply is too large", kErrReplyBound);
const base::Error kErrReplyBudget =
    base::Error::WithCause("the replies being read hold the whole reply budget", kErrReplyBound);

bool IsTimeout(const base::Error& err) { return err.Is(kErrTimeout); }

base::Result<Reply> Send(const Request& req) {
  if (base::Error err = CheckHeaders(req)) return base::Fail(err);
  // The call this exchange belongs to may have spent some of its time
  // already (waiting for a place among a cluster's calls).
  const std::optional<base::Duration> left = CallDeadline::Left();
  if (left && *left <= 0) {
    const std::string_view shown =
        req.hide_query_in_errors ? std::string_view(req.url).substr(0, req.url.find_first_of("?#")) : req.url;
    return base::Fail(base::Error::WithCause(
        fmt::format("{} \"{}\": the call's time limit passed before it was sent", MethodTitle(req.method), Redacted(shown)),
        kErrTimeout));
  }
  GlobalInit();
  CURL* h = ThreadHandle();
  if (h == nullptr) return base::Fail("http client: cannot create a handle");
  Reply reply;
  Sink sink{&reply, req.max_reply_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool accept_given = false;
  for (const auto& field : req.headers) accept_given = accept_given || curl_strequal(field.first.c_str(), "Accept");
  if (!accept_given && !req.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + req.accept).c_str());
  headers = curl_slist_append(headers, req.content_type.empty() ? "Content-Type:" : ("Content-Type: " + req.content_type).c_str());
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.headers)
    headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  // The handle is kept between exchanges: the source is set (or cleared) each time.
  const std::string source = req.source_address.empty() ? std::string() : "host!" + req.source_address;
  curl_easy_setopt(h, CURLOPT_INTERFACE, source.empty() ? nullptr : source.c_str());
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, req.source_address.empty() ? CURL_IPRESOLVE_WHATEVER
                                         : req.source_address.find(':') == std::string::npos ? CURL_IPRESOLVE_V4
                                                                                              : CURL_IPRESOLVE_V6);
  // What is sent for a cluster nobody has claimed (a registration's calls)
  // leaves no connection open behind it either.
  if (!req.keep_connection || UnregisteredScope::Active()) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (req.idle_timeout > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>((req.idle_timeout + base::kSecond - 1) / base::kSecond)));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  base::Duration total = req.timeout > 0 ? req.timeout : req.cancel == nullptr ? g_total_timeout.load() : 0;
  const bool to_deadline = left && (total <= 0 || *left < total);
  if (to_deadline) total = *left;
  if (total > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(total));
  if (const base::Duration c = g_connect_timeout.load(); c > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(c));
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);  // the reply has no body to wait for
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  bool canceled = false;
  CURLcode rc = CURLE_OK;
  if (req.cancel == nullptr) {
    rc = curl_easy_perform(h);
  } else {
    rc = PerformCancelable(h, *req.cancel, &canceled);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A request whose first bytes (its header fields) were handed to the
  // connection may have reached the peer, whatever followed.
  long request_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  if ((request_bytes > 0 || status != 0) && MayChange(req.method)) CountChangeSent();
  curl_slist_free_all(headers);
  // The handle keeps its connections for the thread's next exchange; the
  // options that pointed at this call's data go.
  curl_easy_reset(h);

  const std::string_view shown =
      req.hide_query_in_errors ? std::string_view(req.url).substr(0, req.url.find_first_of("?#")) : req.url;
  const std::string what = fmt::format("{} \"{}\"", MethodTitle(req.method), Redacted(shown));
  auto failed = [](std::string text) { return base::Fail(base::Error::WithCause(std::move(text), kErrPeerExchange)); };
  if (canceled) return failed(fmt::format("{}: request canceled", what));
  auto bound = [](std::string text, const base::Error& cause) {
    return base::Fail(base::Error::WithCause(std::move(text), cause));
  };
  if (sink.too_big)
    return bound(fmt::format("{}: reply body larger than {} bytes", what, req.max_reply_bytes), kErrReplyTooLarge);
  if (sink.headers_too_big)
    return bound(fmt::format("{}: reply header fields larger than {} bytes", what, kMaxHeaderBytes), kErrReplyTooLarge);
  if (sink.over_budget) {
    const std::size_t got = reply.body.size() + sink.header_bytes;
    if (sink.budget.unregistered())
      return bound(fmt::format("{}: reading stopped after {} bytes: the replies being read for clusters not "
                               "registered yet hold their whole share of the reply budget, {} bytes",
                               what, got, ReplyBudgetUnregistered()),
                   kErrReplyBudget);
    return bound(fmt::format("{}: reading stopped after {} bytes: the replies being read hold the whole reply "
                             "budget of {} bytes",
                             what, got, ReplyBudgetTotal()),
                 kErrReplyBudget);
  }
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{}: {}", what, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The transport's clock may end an exchange cut to the thread's
      // deadline a little before it. The time-out is told once the deadline
      // has passed, so that a caller that finds it not passed yet knows its
      // failure was of another kind.
      if (const std::optional<base::Duration> rest = CallDeadline::Left(); to_deadline && rest && *rest > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(*rest));
      return base::Fail(base::Error::WithCause(std::move(text), kErrTimeout));
    }
    return failed(std::move(text));
  }
  reply.status = static_cast<int>(status);
  return reply;
}

void SetDefaultTimeouts(base::Duration connect, base::Duration total) {
  g_connect_timeout.store(connect);
  g_total_timeout.store(total);
}

std::string MethodTitle(std::string_view method) {
  std::string t(method);
  if (t.size() > 1) t.replace(1, std::string::npos, base::ToLowerAscii(method.substr(1)));
  return t;
}

std::size_t ScaledBytes(std::size_t n, std::size_t factor) {
  return factor != 0 && n > SIZE_MAX / factor ? SIZE_MAX : n * factor;
}

base::Error NoRoomFor(std::string_view target, std::string_view doing, std::size_t need, bool unclaimed) {
  return base::Error::WithCause(
      fmt::format("Get \"{}\": {} takes about {} bytes, and what the console reads and keeps for {} holds too much "
                  "of the {} bytes it may",
                  target, doing, need, unclaimed ? "clusters that no console user has claimed" : "its clusters",
                  unclaimed ? ReplyBudgetUnregistered() : ReplyBudgetTotal()),
      kErrReplyBudget);
}

}  // namespace http::client
