/*
 * Carries the client's calls to the meta nodes over HTTP and turns their replies into results and
 * errors. Commands run through retryUntilExec, which repeats exec over the known servers and then
 * has waitForIndex hold the caller until the cache has caught up; tryHTTP runs the same loop
 * around doHTTP for endpoints that return a body. The kind of error steers both loops: a redirect
 * is followed at once, a refusal ends the call, and other failures pause and move to the next
 * node. Ping and the lease calls start from the first server in the list and do not move on to
 * others.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dravenite/meta/client.h"
#include "dravenite/meta/command_refused.h"
#include "dravenite/meta/command_type.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/redirect.h"
#include "kestrodb/services/meta/codec.h"
#include "dravenite/meta/internal/meta.pb.h"

namespace dravenite::meta {
namespace {

// A 307 reply: the next attempt goes to `host`, the complete URL.
struct RedirectRep : base::ErrorRep {
  explicit RedirectRep(std::string h) : host(std::move(h)) {}
  std::string host;
  std::string Text() const override { return fmt::format("redirect to {}", host); }
};

// A refusal by the meta service: never retried. Its text is the meta
// service's own; it unwraps to ErrCommandRefused.
struct CommandRep : base::ErrorRep {
  explicit CommandRep(std::string m) : msg(std::move(m)) {}
  std::string msg;
  std::string Text() const override { return msg; }
  const base::Error* Cause() const override { return &ErrCommandRefused; }
};

base::Error errRedirect(std::string host) { return base::Error::From(std::make_shared<RedirectRep>(std::move(host))); }
// A 307 answer to `from`: the redirect to follow, or the reason it is not
// followed (an ordinary failure, so the next node is tried).
std::unexpected<base::Error> followRedirect(const std::string& from, const std::string& location) {
  auto next = RedirectTarget(from, location);
  if (!next) return std::unexpected(next.error());
  return std::unexpected(errRedirect(std::move(*next)));
}

base::Error errCommand(std::string msg) { return base::Error::From(std::make_shared<CommandRep>(std::move(msg))); }

// Falls back to the number when the reply has no status text, so a bare 502 reads as "502".
std::string StatusText(const http::client::Reply& r) {
  return r.status_text.empty() ? std::to_string(r.status) : r.status_text;
}

// Counts every exchange of a call, followed redirects included, so nodes that redirect to each
// other cannot keep a call going for ever.
constexpr int kMaxAttempts = 11;

const base::Error kErrLeaseOwned = base::Error::New("another node owns the lease");
const base::Error kErrServiceInternal = base::Error::New("meta service internal error");
const base::Error kErrUnrecognized = base::Error::New("unrecognized meta service error");

base::Result<Lease> DecodeLease(const std::string& body) {
  Lease l;
  if (auto err = l.UnmarshalJSON(body)) return base::Fail(UnreadableReply(err.Text()));
  return l;
}

using Clock = std::chrono::steady_clock;

// Without a deadline the answer is false; the exact instant of the deadline already counts as
// passed.
bool Passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// A call that ran out of its time; `last` is the failure of its last
// attempt, told in the log.
base::Error OutOfTime(const base::Error& last) {
  // A last attempt that itself timed out is returned as it is, and with no failed attempt on
  // record the plain timeout is. Otherwise the text gains the last failure, while the error still
  // unwraps to ErrCommandTimeout.
  if (!last || last.Is(http::client::kErrTimeout)) return last ? last : ErrCommandTimeout();
  return base::Error::WithCause(fmt::format("{}; the last attempt: {}", ErrCommandTimeout().Text(), last.Text()),
                                ErrCommandTimeout());
}

}  // namespace

const base::Error& ErrCommandTimeout() {
  // Built on first use and shared from then on. Its cause is kErrTimeout, so a caller that checks
  // for a general timeout recognises this one too.
  static const base::Error err =
      base::Error::WithCause("the meta nodes did not carry out the request within the call's time limit",
                             http::client::kErrTimeout);
  return err;
}

// Counts from the moment of the call, so a loop takes the deadline once and keeps it; asking again
// on each turn would push it back. A command_timeout of zero or less sets no limit of the client's
// own. The option is in nanoseconds: 5000000000 means five seconds from now.
std::optional<Clock::time_point> Client::callDeadline() const {
  std::optional<Clock::time_point> own;
  if (options_.command_timeout > 0) own = Clock::now() + std::chrono::nanoseconds(options_.command_timeout);
  return http::client::CallDeadline::Sooner(own);
}

base::Error Client::retryUntilExec(const dinternal::Command& cmd) {
  // Every exchange, pause and wait of the command ends by its deadline.
  const auto deadline = callDeadline();
  // Lives until the function returns, so it spans the wait in waitForIndex as well as the
  // exchanges.
  std::optional<http::client::CallDeadline> bounded;
  if (deadline) bounded.emplace(*deadline);
  int n = 0;
  // Position in the server list. With three servers and plain failures the targets are 0, 1, 2, 0.
  // A followed redirect advances it too: if server 0 redirects and the node it named then fails,
  // server 2 is next.
  std::size_t p = 0;
  std::string redirect;
  base::Error last;
  for (;;) {
    const auto closing = closingSignal();
    if (closing->IsSet()) return ErrServiceUnavailable;
    if (Passed(deadline)) return OutOfTime(last);
    std::string target;
    if (!redirect.empty()) {
      target = std::move(redirect);
      redirect.clear();
    } else {
      // Read anew for each attempt, since the list may change between attempts. It may also have
      // become shorter, hence the range check on p before it is used.
      const auto servers = MetaServers();
      if (servers.empty()) return ErrServiceUnavailable;
      if (p >= servers.size()) p = 0;
      target = url(servers[p]) + "/execute";
    }
    auto idx = exec(target, cmd);
    ++n;
    ++p;
    // The command is accepted, but the caller may read the cache next, so success is held back
    // until the cache has reached this index.
    if (idx) return waitForIndex(*idx);
    base::Error err = idx.error();
    // Tested before the kind of error, so the last attempt returns whatever it got, even a
    // redirect that was not followed.
    if (n >= kMaxAttempts) return err;
    if (const auto* r = err.As<RedirectRep>()) {
      redirect = r->host;
      // Goes on without a pause and without touching last, so a later timeout reports the last
      // real failure and not the redirect.
      continue;
    }
    if (err.As<CommandRep>() != nullptr) return err;
    last = err;
    if (pauseUntil(closing, deadline)) return ErrServiceUnavailable;
  }
}

base::Result<std::uint64_t> Client::exec(const std::string& target, const dinternal::Command& cmd) {
  auto body = MarshalCommand(cmd);
  if (!body) return std::unexpected(body.error());
  http::client::Request req;
  req.method = "POST";
  req.url = target;
  req.content_type = "application/octet-stream";
  req.body = std::move(*body);
  req.max_reply_bytes = options_.max_reply_bytes;
  const auto closing = closingSignal();
  // The request holds only a pointer to the flag, so the signal stays in a local until Send has
  // returned.
  req.cancel = &closing->flag();
  auto reply = http::client::Send(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 307) return followRedirect(target, reply->location);
  // An ordinary failure, so the loop tries the next node. A refusal of the command itself arrives
  // inside a 200 reply, as the error field read below.
  if (reply->status != 200) return base::Fail(fmt::format("meta service returned {}", StatusText(*reply)));
  dinternal::Response resp;
  // A reply without a required field (such as OK) is no answer at all. The
  // decoder's words are for the log: they unwrap to the console's own.
  if (base::Error err = kestrodb::services::meta::ParseMessage(reply->body, &resp))
    return base::Fail(UnreadableReply(err.Text()));
  if (resp.has_error() && !resp.error().empty()) return std::unexpected(errCommand(resp.error()));
  return resp.index();
}

// Blocks until the cached data is at index i or later, the client closes or the deadline passes.
// An index that is already reached returns at once, even on a closed client, because it is tested
// first.
base::Error Client::waitForIndex(std::uint64_t i) {
  const auto deadline = callDeadline();
  for (;;) {
    std::shared_ptr<Signal> ch;
    std::uint64_t have = 0;
    {
      std::shared_lock lock(mu_);
      have = cacheData_->Index;
      if (have >= i) return {};
      // A closed client gets no newer snapshot: waiting on would never end.
      if (closing_->IsSet()) return ErrServiceUnavailable;
      // Index and signal are read under one lock, so they belong to the same state of the cache.
      // The wait itself comes after the lock is released, as a refresh could not store a snapshot
      // while readers held it.
      ch = changed_;
    }
    // Upper bound of one wait, cut to the time left: with a pause of 1 s and 300 ms left it waits
    // 300 ms.
    base::Duration slice = options_.retry_pause;
    if (deadline) {
      const auto left = http::client::LeftUntil(*deadline);
      if (left <= 0) {
        // The command has been accepted by now, so this timeout does not mean that nothing
        // changed. Both indexes go into the text to tell this case from a command that no node
        // took.
        return base::Error::WithCause(
            fmt::format("{}: the meta nodes took the command at index {}, and the cluster's meta data had not "
                        "reached it (the console's copy is at index {})",
                        ErrCommandTimeout().Text(), i, have),
            ErrCommandTimeout());
      }
      slice = std::min(slice, left);
    }
    // The change waited for is in the node's next snapshot: that poll is
    // asked for now (a poll on the shared threads, or one paused after polls
    // that brought nothing new), and again after each pause until the cache
    // shows it.
    WakePoll();
    (void)ch->WaitFor(slice);
  }
}

// Same loop as retryUntilExec, for endpoints whose answer is a body. There is no index to wait
// for, so a cache read right after it may still show the state before the call.
base::Result<std::string> Client::tryHTTP(std::string_view method, std::string_view endpoint, std::string body) {
  const auto deadline = callDeadline();
  std::optional<http::client::CallDeadline> bounded;
  if (deadline) bounded.emplace(*deadline);
  int n = 0;
  std::size_t p = 0;
  std::string redirect;
  base::Error last;
  for (;;) {
    const auto closing = closingSignal();
    if (closing->IsSet()) return std::unexpected(ErrServiceUnavailable);
    if (Passed(deadline)) return base::Fail(OutOfTime(last));
    std::string target;
    if (!redirect.empty()) {
      target = std::move(redirect);
      redirect.clear();
    } else {
      const auto servers = MetaServers();
      if (servers.empty()) return std::unexpected(ErrServiceUnavailable);
      if (p >= servers.size()) p = 0;
      target = fmt::format("{}/{}", url(servers[p]), endpoint);
    }
    // The body is passed by reference and copied into each request, so a later attempt sends the
    // same text again.
    auto reply = doHTTP(method, target, body);
    ++n;
    ++p;
    if (reply) return reply;
    base::Error err = reply.error();
    if (n >= kMaxAttempts) return std::unexpected(err);
    if (const auto* r = err.As<RedirectRep>()) {
      redirect = r->host;
      continue;
    }
    if (err.As<CommandRep>() != nullptr) return std::unexpected(err);
    last = err;
    if (pauseUntil(closing, deadline)) return std::unexpected(ErrServiceUnavailable);
  }
}

base::Result<std::string> Client::doHTTP(std::string_view method, const std::string& target, const std::string& body) {
  http::client::Request req;
  req.method = std::string(method);
  req.url = target;
  req.body = body;
  req.max_reply_bytes = options_.max_reply_bytes;
  const auto closing = closingSignal();
  req.cancel = &closing->flag();
  auto reply = http::client::Send(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 307) return followRedirect(target, reply->location);
  // Unlike in exec, any status other than 200 and 307 counts as a refusal here, a 503 included:
  // tryHTTP stops at the first node that gives one.
  if (reply->status != 200)
    return std::unexpected(errCommand(fmt::format("meta service returned {}: {}", StatusText(*reply), reply->body)));
  return std::move(reply->body);
}

// A single probe of the first server, with no retry and no deadline taken from command_timeout.
// Redirects are followed here because neither retry loop is involved.
base::Error Client::Ping(bool check_all) {
  const auto servers = MetaServers();
  if (servers.empty()) return ErrServiceUnavailable;
  std::string target = url(servers.front()) + "/ping";
  if (check_all) target += "?all=true";
  http::client::Request req;
  req.method = "GET";
  req.url = target;
  req.max_reply_bytes = options_.max_reply_bytes;
  for (int redirects = 0;; ++redirects) {
    auto reply = http::client::Send(req);
    if (!reply) return reply.error();
    const int s = reply->status;
    // Ten redirects are followed, at counts 0 to 9. The eleventh falls through to the error below,
    // as does one without a location.
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !reply->location.empty() && redirects < 10) {
      // Resolved against the address just asked, not the first one, since each hop may lead to
      // another host.
      auto next = RedirectTarget(req.url, reply->location);
      if (!next) return next.error();
      req.url = std::move(*next);
      continue;
    }
    if (s == 200) return {};
    return base::Error::New(reply->body);
  }
}

// One try, with each status mapped to its own error so that AcquireLease can tell which ones to
// repeat.
base::Result<Lease> Client::acquireLease(std::string_view name, Lease* holder) {
  const auto servers = MetaServers();
  if (servers.empty()) return std::unexpected(ErrServiceUnavailable);
  http::client::Request req;
  req.method = "GET";
  req.url = fmt::format("{}/lease?name={}&node_id={}", url(servers.front()), name, NodeID());
  req.max_reply_bytes = options_.max_reply_bytes;
  auto reply = http::client::Send(req);
  if (!reply) return std::unexpected(reply.error());
  switch (reply->status) {
    case 200:
      return DecodeLease(reply->body);
    case 409: {
      auto l = DecodeLease(reply->body);
      if (!l) return l;
      // Filled only for a 409 with a readable body. The result is an error all the same, so a
      // caller that wants the present owner must pass holder.
      if (holder != nullptr) *holder = *l;
      return std::unexpected(kErrLeaseOwned);
    }
    case 400:
      return base::Fail(fmt::format("meta service: {}", reply->body));
    case 500:
      return std::unexpected(kErrServiceInternal);
    case 503:
      return std::unexpected(ErrServiceUnavailable);
    default:
      return std::unexpected(kErrUnrecognized);
  }
}

base::Result<Lease> Client::AcquireLease(std::string_view name) {
  // The tries and their pauses end by the call's deadline: the last result
  // stands then.
  const auto deadline = callDeadline();
  std::optional<http::client::CallDeadline> bounded;
  if (deadline) bounded.emplace(*deadline);
  for (int n = 1;; ++n) {
    auto l = acquireLease(name);
    // Only ErrServiceUnavailable and ErrService lead to another try. A lease owned by another node
    // is returned at once, and the tenth result stands whatever it is.
    if (n == 10 || l || !(l.error() == ErrServiceUnavailable || l.error() == ErrService)) return l;
    base::Duration wait = base::kMillisecond;
    // Ten times longer after each try: 10 ms after the first, 100 ms after the second, 10 s after
    // the fourth. A lease_pause option replaces these values.
    for (int i = 0; i < n; ++i) wait *= 10;
    if (options_.lease_pause) wait = options_.lease_pause(n);
    if (deadline) {
      const auto left = http::client::LeftUntil(*deadline);
      if (left <= 0) return l;
      wait = std::min(wait, left);
    }
    // Waits on the closing signal instead of sleeping, so closing the client cuts the pause short.
    closingSignal()->WaitFor(wait);
  }
}

// Sends the complete encoded data as one command. Data that cannot be encoded is reported before
// any node is asked.
base::Error Client::SetData(const meta::Data& data) {
  auto bytes = data.MarshalBinary();
  if (!bytes) return bytes.error();
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::SetDataCommand);
  cmd.MutableExtension(dinternal::SetDataCommand::command)->set_data(*bytes);
  return retryUntilExec(cmd);
}

}  // namespace dravenite::meta
