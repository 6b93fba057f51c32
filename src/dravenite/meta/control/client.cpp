/*
 * Drives a meta node's HTTP control interface. A typical operation checks its arguments, builds a
 * form or path once, and hands RetryWithBackoff an attempt that sends through Do, follows
 * redirects and turns the status and body into a result or an error. Ordinary errors are retried
 * until the time limit, and fatal ones end the loop at once. A request may reach the server more
 * than once, for instance when a reply is lost after the work was done. The client's settings are
 * fixed by NewClient and its options, and the operations only read them.
 */
#include "dravenite/meta/control/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "dravenite/meta/control/json.h"
#include "http/client/call_deadline.h"
#include "http/client/decode_room.h"
#include "http/client/location.h"
#include "web/url.h"

namespace dravenite::meta::control {
namespace {

// Six redirects are followed, so one call to Do sends at most seven requests; a seventh 307 is an
// error.
constexpr int kMaxRedirects = 6;
// How much of a failed snapshot reply goes into the error (and the log).
constexpr std::size_t kMaxErrorBodyBytes = 1024;

// A 5000-byte body becomes its first 1024 bytes followed by "... (5000 bytes)".
std::string Clip(const std::string& body) {
  if (body.size() <= kMaxErrorBodyBytes) return body;
  return body.substr(0, kMaxErrorBodyBytes) + fmt::format("... ({} bytes)", body.size());
}

// The logger is static, so the shared pointer gets a deleter that does nothing; the default one
// would delete an object that was never allocated with new.
std::shared_ptr<base::Logger> StdoutLogger() {
  static base::Logger logger(stdout, "");
  return std::shared_ptr<base::Logger>(&logger, [](base::Logger*) {});
}

std::shared_ptr<base::Logger> StderrLogger() {
  static base::Logger logger(stderr, "");
  return std::shared_ptr<base::Logger>(&logger, [](base::Logger*) {});
}

// A monotonic clock keeps changes to the system time from stretching or cutting a retry deadline.
// Its readings are only good for differences. Sleeping for zero or a negative duration returns at
// once.
ClientClock SteadyClock() {
  return ClientClock{
      [] {
        return static_cast<base::Duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
      },
      [](base::Duration d) {
        if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
      },
  };
}

// The failure of an attempt whose status the operation does not expect.
base::Error Unexpected(const http::client::Reply& r, bool fatal = false) {
  // When the reply cannot be turned into an error value, that failure is returned instead, without
  // the fatal mark.
  auto e = ErrorFromResponse(r.body, r.status);
  if (!e) return e.error();
  return fatal ? NewFatalError(*e) : *e;
}

}  // namespace

// Defaults are set before the options run, in list order, so an option overrides a default and a
// later option overrides an earlier one. Empty options are skipped.
Client NewClient(std::string metaAddr, const std::vector<ClientOption>& options) {
  Client c;
  c.metaBind = std::move(metaAddr);
  c.outputLogger = StdoutLogger();
  c.errorLogger = StderrLogger();
  c.clock = SteadyClock();
  c.send = http::client::Send;
  for (const auto& o : options)
    if (o) o(c);
  return c;
}

// The options capture their values by copy, so one may outlive its arguments and be applied to
// several clients.
ClientOption WithTLS(bool tls) {
  return [tls](Client& c) { c.tls = tls; };
}
ClientOption WithTimeout(base::Duration timeout) {
  return [timeout](Client& c) { c.timeout = timeout; };
}
ClientOption WithBackoffCap(base::Duration cap) {
  return [cap](Client& c) { c.backoffCap = cap; };
}
ClientOption WithExchangeTimeout(base::Duration timeout) {
  return [timeout](Client& c) { c.exchangeTimeout = timeout; };
}
ClientOption WithMaxReplyBytes(std::size_t max) {
  return [max](Client& c) { c.maxReplyBytes = max; };
}
// A null logger silences the retry messages, as RetryWithBackoff tests it before printing.
ClientOption WithErrorLogger(std::shared_ptr<base::Logger> logger) {
  return [logger](Client& c) { c.errorLogger = logger; };
}
ClientOption WithOutputLogger(std::shared_ptr<base::Logger> logger) {
  return [logger](Client& c) { c.outputLogger = logger; };
}
ClientOption WithClock(ClientClock clock) {
  return [clock](Client& c) { c.clock = clock; };
}

// Runs `attempt` until it returns an empty error, a fatal one, or time runs out. The first attempt
// is made even when the limit is zero. Time is checked only between attempts, so this loop does
// not interrupt one that is running.
base::Error Client::RetryWithBackoff(const std::function<base::Error()>& attempt) const {
  // A caller's call deadline (the time it waited for its place already
  // spent) cuts the loop short too.
  base::Duration limit = timeout;
  // An expired call deadline may leave a negative rest, which is raised to zero.
  if (const auto left = http::client::CallDeadline::Left(); left && *left < limit) limit = std::max<base::Duration>(*left, 0);
  const base::Duration deadline = clock.now() + limit;
  base::Error last;
  for (int failures = 0;;) {
    last = attempt();
    if (!last) return {};
    if (IsFatal(last)) return last;
    ++failures;
    // 20^n milliseconds, capped; stop multiplying once past the cap.
    base::Duration pause = 20 * base::kMillisecond;
    // With a cap of 1 s the pauses are 20 ms, 400 ms, then 1 s each time. The test against the cap
    // also stops the product from overflowing after many failures.
    for (int i = 1; i < failures && pause < backoffCap; ++i) pause *= 20;
    if (pause > backoffCap) pause = backoffCap;
    if (errorLogger) errorLogger->Printf("Error: {}. Retrying after {}", last.Text(), base::FormatDuration(pause));
    const base::Duration now = clock.now();
    // A pause that would reach the deadline leaves no room for another attempt, so the rest is
    // slept off and the last error is returned as a timeout. With a 300 ms limit and fast
    // failures, the first pause is 20 ms; the second would be 400 ms, so the loop sleeps about 280
    // ms and gives up.
    if (now + pause >= deadline) {
      clock.sleep(deadline - now);
      return NewTimeoutError(last);
    }
    clock.sleep(pause);
  }
}

// Sends one request and follows 307 replies with the same method and body, as that status
// requires. Any other status counts as an answer, so callers must check it themselves. An empty
// host means metaBind.
base::Result<http::client::Reply> Client::Do(std::string_view method, std::string_view host, std::string_view path, std::string_view ct,
                                   const std::optional<std::string>& body) const {
  std::string cur_host(host.empty() ? std::string_view(metaBind) : host);
  std::string cur_uri = http::client::NormalizeRequestURI(path);
  for (int redirects = 0;;) {
    http::client::Request req;
    req.method = std::string(method);
    // The scheme comes from the client's own TLS setting on every hop; only host and request URI
    // are taken from a redirect.
    req.url = fmt::format("{}://{}{}", tls ? "https" : "http", cur_host, cur_uri);
    req.content_type = std::string(ct);
    req.body = body;
    // The timeout applies to each hop, so a chain of redirects can take several times as long.
    req.timeout = exchangeTimeout;
    req.max_reply_bytes = maxReplyBytes;
    auto reply = send(req);
    if (!reply) return reply;
    if (reply->status != 307) {
      // Every final reply is decoded, an answer into its records and a
      // refusal for its words: the room that takes, measured from the
      // body, is held with the reply.
      auto room = http::client::DecodeRoom::Take(req.url, reply->body, http::client::JSONTree::kDocument);
      if (!room) return base::Fail(room.error());
      reply->decoding = std::make_shared<http::client::DecodeRoom>(std::move(*room));
      return reply;
    }
    if (redirects == kMaxRedirects) return base::Fail(ErrMaximumRedirectsReached);
    ++redirects;
    if (reply->location.empty()) return base::Fail(fmt::format("{} {}: temporary redirect without a Location", method, req.url));
    auto loc = http::client::ParseLocation(reply->location);
    if (!loc) return base::Fail(loc.error());
    // A location without a host stays on the current one.
    if (!loc->host.empty()) cur_host = loc->host;
    cur_uri = loc->request_uri;
  }
}

base::Result<http::client::Reply> Client::Get(std::string_view path) const { return Do("GET", "", path, "application/json", std::nullopt); }

base::Result<http::client::Reply> Client::Post(std::string_view path, const std::optional<std::string>& body) const {
  return Do("POST", "", path, "application/json", body);
}

// The form is encoded on each call, so a caller can pass the same map again for every retry.
base::Result<http::client::Reply> Client::PostForm(std::string_view path, const Form& values) const {
  return Do("POST", "", path, "application/x-www-form-urlencoded", web::Values::FromMap(values).Encode());
}

// A 200 whose body does not decode fails the attempt like a transport error, so the node is posted
// again. `out` is assigned only after a successful decode.
base::Result<DataNode> Client::AddDataNode(const std::string& addr) const {
  if (addr.empty()) return base::Fail(ErrTCPAddressMissing);
  DataNode out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/add-data", {{"addr", {addr}}});
    if (!r) return r.error();
    if (r->status == 200) {
      auto n = DecodeDataNode(r->body);
      if (!n) return n.error();
      out = std::move(*n);
      return {};
    }
    // A 403 is marked fatal, so a refusal comes back at once instead of after the whole retry
    // time.
    return Unexpected(*r, r->status == 403);
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<MetaNode> Client::AddMetaNode(const std::string& httpAddr) const {
  if (httpAddr.empty()) return base::Fail(ErrHTTPAddressMissing);
  MetaNode out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/join", {{"addr", {httpAddr}}});
    if (!r) return r.error();
    if (r->status == 200) {
      auto n = DecodeMetaNode(r->body);
      if (!n) return n.error();
      out = std::move(*n);
      return {};
    }
    return Unexpected(*r, r->status == 403);
  });
  if (err) return base::Fail(err);
  return out;
}

// Missing addresses are caught before anything is sent. Only 204 counts as success; even a 200
// goes to Unexpected.
base::Error Client::CopyShard(const std::string& srcAddr, const std::string& destAddr, std::uint64_t shardID) const {
  if (srcAddr.empty() || destAddr.empty()) return ErrAddressMissing;
  const Form form = {{"src", {srcAddr}}, {"dest", {destAddr}}, {"shard", {std::to_string(shardID)}}};
  return RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/copy-shard", form);
    if (!r) return r.error();
    if (r->status == 204) return {};
    return Unexpected(*r);
  });
}

// Retries until the answer is complete. If time runs out first, the call fails, but `last` still
// receives the newest list that was decoded.
base::Result<std::vector<control::CopyShardStatus>> Client::CopyShardStatus(std::vector<control::CopyShardStatus>* last) const {
  static const base::Error kPartial = base::Error::New("partial response");
  std::vector<control::CopyShardStatus> out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get("/copy-shard-status");
    if (!r) return r.error();
    switch (r->status) {
      case 200:
      case 206: {
        auto list = DecodeCopyShardStatuses(r->body);
        if (!list) return list.error();
        out = std::move(*list);
        // A 206 keeps its list and returns an error, which is what makes the loop ask again for a
        // full answer.
        return r->status == 200 ? base::Error() : kPartial;
      }
      case 204:
        // Drops a partial list left by an earlier attempt, since 204 succeeds with no entries.
        out.clear();
        return {};
      default:
        return Unexpected(*r);
    }
  });
  // Filled before the error check so that the caller gets it on failure too. It is a copy because
  // `out` is still to be returned.
  if (last) *last = out;
  if (err) return base::Fail(err);
  return out;
}

// `last` receives the body of the latest reply whatever its status, which may be an error text
// rather than a snapshot. An attempt that gets no reply leaves the earlier body in place.
base::Result<std::string> Client::GetSnapshot(std::string* last) const {
  std::string out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get("?index=0");
    if (!r) return r.error();
    out = std::move(r->body);
    if (r->status == 200) return {};
    // Reads `out` because the body has already been moved out of the reply.
    return base::Error::New(fmt::format("error fetching snapshot: {} - {}", r->status, Clip(out)));
  });
  if (last) *last = out;
  if (err) return base::Fail(err);
  return out;
}

base::Error Client::KillCopyShard(const std::string& srcAddr, const std::string& destAddr, std::uint64_t shardID) const {
  if (srcAddr.empty() || destAddr.empty()) return ErrAddressMissing;
  const Form form = {{"src", {srcAddr}}, {"dest", {destAddr}}, {"shard", {std::to_string(shardID)}}};
  return RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/kill-copy-shard", form);
    if (!r) return r.error();
    if (r->status == 204) return {};
    return Unexpected(*r);
  });
}

base::Result<control::Lease> Client::Lease(const std::string& name, std::int64_t id) const {
  if (name.empty()) return base::Fail(ErrLeaseNameMissing);
  // The name is escaped so that it cannot add query keys of its own.
  const std::string path = fmt::format("/lease?name={}&nodeid={}", web::FormEscape(name), id);
  control::Lease out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get(path);
    if (!r) return r.error();
    if (r->status == 200) {
      auto l = DecodeLease(r->body);
      if (!l) return l.error();
      out = std::move(*l);
      return {};
    }
    // Not wrapped as fatal here, so whether a conflict ends the loop depends on what IsFatal says
    // of ErrLeaseConflict.
    if (r->status == 409) return ErrLeaseConflict;
    return Unexpected(*r);
  });
  if (err) return base::Fail(err);
  return out;
}

// Sends no body at all, which std::nullopt expresses, as distinct from an empty one.
base::Error Client::LeaveCluster() const {
  return RetryWithBackoff([&]() -> base::Error {
    auto r = Post("/leave", std::nullopt);
    if (!r) return r.error();
    if (r->status == 200 || r->status == 204) return {};
    return Unexpected(*r);
  });
}

// The result is the address from the node in the reply, which after a redirect may not be the one
// first contacted.
base::Result<std::string> Client::Ping(bool all) const {
  std::string out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get(all ? "/ping?all=true" : "/ping");
    if (!r) return r.error();
    if (r->status == 200) {
      auto n = DecodeNode(r->body);
      if (!n) return n.error();
      out = std::move(n->Addr);
      return {};
    }
    return Unexpected(*r);
  });
  if (err) return base::Fail(err);
  return out;
}

// The path decides both the form fields and the error for a missing address. "/remove" sends
// httpAddr and tcpAddr and ignores `force`; any other path sends addr and force and ignores
// tcpAddr. An empty tcpAddr is sent as it is.
base::Error Client::RemoveNodeByAddress(std::string_view path, const std::string& httpAddr, const std::string& tcpAddr,
                                        bool force) const {
  const bool meta = path == "/remove";
  if (httpAddr.empty()) return meta ? ErrHTTPAddressMissing : ErrAddressMissing;
  const Form form = meta ? Form{{"httpAddr", {httpAddr}}, {"tcpAddr", {tcpAddr}}}
                         : Form{{"addr", {httpAddr}}, {"force", {force ? "true" : "false"}}};
  return RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm(path, form);
    if (!r) return r.error();
    if (r->status == 200 || r->status == 204) return {};
    return Unexpected(*r);
  });
}

base::Error Client::RemoveDataNode(const std::string& addr, bool force) const {
  return RemoveNodeByAddress("/remove-data", addr, "", force);
}

base::Error Client::RemoveMetaNode(const std::string& httpAddr, const std::string& tcpAddr) const {
  return RemoveNodeByAddress("/remove", httpAddr, tcpAddr, false);
}

base::Error Client::RemoveShard(const std::string& srcAddr, std::uint64_t shardID) const {
  if (srcAddr.empty()) return ErrAddressMissing;
  const Form form = {{"src", {srcAddr}}, {"shard", {std::to_string(shardID)}}};
  return RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/remove-shard", form);
    if (!r) return r.error();
    if (r->status == 204) return {};
    return Unexpected(*r);
  });
}

base::Error Client::RestoreMeta(const std::string& data) const {
  return RetryWithBackoff([&]() -> base::Error {
    auto r = Post("/restore-meta", data);
    if (!r) return r.error();
    if (r->status == 200) return {};
    // A 400 is fatal because every retry would send the same data.
    return Unexpected(*r, r->status == 400);
  });
}

base::Result<Cluster> Client::ShowCluster() const {
  Cluster out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get("/show-cluster");
    if (!r) return r.error();
    if (r->status == 200) {
      auto c = DecodeCluster(r->body);
      if (!c) return c.error();
      out = std::move(*c);
      return {};
    }
    // An empty cluster is reported as an error, so callers never receive a Cluster without a 200
    // reply behind it.
    if (r->status == 204) return ErrEmptyCluster;
    return Unexpected(*r);
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<Shard>> Client::ShowShards(std::vector<Shard>* last) const {
  std::vector<Shard> out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get("/show-shards");
    if (!r) return r.error();
    if (r->status == 200) {
      auto s = DecodeShards(r->body);
      if (!s) return s.error();
      out = std::move(*s);
      return {};
    }
    return Unexpected(*r);
  });
  // `out` is filled only by the reply that ends the loop, so on failure `last` is set to an empty
  // list.
  if (last) *last = out;
  if (err) return base::Fail(err);
  return out;
}

// Asks the given node directly instead of metaBind, though an empty address falls back to metaBind
// in Do.
base::Result<MetaNodeStatus> Client::Status(const std::string& httpAddr) const {
  MetaNodeStatus out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Do("GET", httpAddr, "/status", "application/json", std::nullopt);
    if (!r) return r.error();
    if (r->status == 200) {
      auto s = DecodeMetaNodeStatus(r->body);
      if (!s) return s.error();
      out = std::move(*s);
      return {};
    }
    return Unexpected(*r);
  });
  if (err) return base::Fail(err);
  return out;
}

// The delay travels as duration text, not as a number.
base::Error Client::TruncateShards(base::Duration delay) const {
  const Form form = {{"delay", {base::FormatDuration(delay)}}};
  return RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/truncate-shards", form);
    if (!r) return r.error();
    if (r->status == 204) return {};
    return Unexpected(*r);
  });
}

base::Result<DataNode> Client::UpdateDataNode(const std::string& oldAddr, const std::string& newAddr) const {
  // Both addresses are required, since the old one selects the node and the new one replaces it.
  if (oldAddr.empty() || newAddr.empty()) return base::Fail(ErrAddressMissing);
  const Form form = {{"oldAddr", {oldAddr}}, {"newAddr", {newAddr}}};
  DataNode out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = PostForm("/update-data", form);
    if (!r) return r.error();
    if (r->status == 200) {
      auto n = DecodeDataNode(r->body);
      if (!n) return n.error();
      out = std::move(*n);
      return {};
    }
    return Unexpected(*r);
  });
  if (err) return base::Fail(err);
  return out;
}

// The name is escaped so that characters such as "&" stay part of it. An empty name is sent too,
// as an empty `name` value.
base::Result<std::vector<User>> Client::Users(const std::string& name) const {
  const std::string path = "/user?name=" + web::FormEscape(name);
  std::vector<User> out;
  base::Error err = RetryWithBackoff([&]() -> base::Error {
    auto r = Get(path);
    if (!r) return r.error();
    if (r->status == 200) {
      auto u = DecodeUsers(r->body);
      if (!u) return u.error();
      out = std::move(*u);
      return {};
    }
    // An unknown name is a successful lookup with no users, not an error, and is not retried.
    if (r->status == 404) {
      out.clear();
      return {};
    }
    return Unexpected(*r);
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace dravenite::meta::control
