#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "actions/app.h"
#include "actions/body_limits.h"
#include "base/duration.h"
#include "base/large_allocations.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/memory_returner.h"
#include "bcrypt/pool.h"
#include "boxes/box.h"
#include "cmd/cmd.h"
#include "config/configuration.h"
#include "config/env.h"
#include "config/load/load.h"
#include "jobs/service.h"
#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
#include "metamaster/limits.h"
#include "metamaster/registration_sender.h"
#include "metamaster/service.h"
#include "models/conflict.h"
#include "models/connection.h"
#include "models/statement_watchdog.h"
#include "models/user.h"
#include "reverb/assets.h"
#include "reverb/client_address.h"
#include "reverb/request_logger.h"
#include "reverb/sess/store.h"
#include "web/head.h"
#include "web/request.h"
#include "web/router.h"
#include "web/server.h"

namespace cmd {

namespace {

// The shared secret of the default configuration text, which everybody can
// read; empty when that text cannot be read.
std::string DefaultSharedSecret() {
  auto text = boxes::Config().FindString("defaults.package.toml");
  if (!text) return {};
  auto defaults = config::DecodeConfiguration(*text);
  if (!defaults) return {};
  return defaults->KestroConfig.SharedSecret;
}

// Whether the Cookie fields carry a session that a sign-in signed: its
// request's body may use the room beyond what anonymous requests share.
bool signedIn(const web::Headers& cookies) {
  auto cookie = web::CookieValue(cookies, reverb::sess::SessionName);
  if (!cookie) return false;
  auto values = reverb::sess::Store().Decode(reverb::sess::SessionName, *cookie, std::time(nullptr));
  return values && values->contains("user_id");
}

}  // namespace

std::string sharedSecretWarning(const std::string& secret) {
  if (secret.empty()) {
    return "Warning: the shared secret ([kestrodb] shared-secret, or SHARED_SECRET) is empty; "
           "set the secret your clusters share";
  }
  static const std::string default_secret = DefaultSharedSecret();
  if (!default_secret.empty() && secret == default_secret) {
    return "Warning: the shared secret ([kestrodb] shared-secret, or SHARED_SECRET) is the default "
           "configuration's, which anyone can read; set the secret your clusters share";
  }
  return {};
}

std::string oauthPasswordSecret(const std::string& shared_secret) {
  const char* env = std::getenv("SESSION_SECRET");
  if (env != nullptr && *env != '\0') return env;
  static const std::string default_secret = DefaultSharedSecret();
  if (shared_secret.empty() || shared_secret == default_secret) return {};
  return shared_secret;
}

base::Result<web::ServerOptions> serverOptions(const config::HTTPConfig& http) {
  web::ServerOptions o;
  actions::BodyLimits limits;
  o.max_connections_per_address = 256;
  o.max_handlers_per_address = 16;
  o.max_buffered_body_bytes = 128 << 20;
  o.max_body_bytes_per_address = 32 << 20;
  o.max_unsigned_body_bytes = 64 << 20;
  o.signed_in = signedIn;
  struct Count {
    const char* key;
    std::int64_t value;
    std::size_t* into;
  } counts[] = {
      {"max-connections-per-address", http.MaxConnectionsPerAddress, &o.max_connections_per_address},
      {"max-buffered-body-bytes", http.MaxBufferedBodyBytes, &o.max_buffered_body_bytes},
      {"form-body-limit", http.FormBodyLimit, &limits.form},
      {"json-body-limit", http.JSONBodyLimit, &limits.json},
      {"proxy-body-limit", http.ProxyBodyLimit, &limits.proxy},
      {"max-body-bytes-per-address", http.MaxBodyBytesPerAddress, &o.max_body_bytes_per_address},
      {"max-unsigned-body-bytes", http.MaxUnsignedBodyBytes, &o.max_unsigned_body_bytes},
      {"max-connections", http.MaxConnections, &o.max_connections},
      {"max-header-bytes", http.MaxHeaderBytes, &o.max_header_bytes},
      {"free-header-bytes", http.FreeHeaderBytes, &o.free_header_bytes},
      {"min-body-rate", http.MinBodyRate, &o.min_body_rate},
      {"max-handlers-per-address", http.MaxHandlersPerAddress, &o.max_handlers_per_address},
  };
  for (const Count& c : counts) {
    if (c.value < 0) return base::Fail(fmt::format("[http] {}: {} is negative", c.key, c.value));
    if (c.value > 0) *c.into = static_cast<std::size_t>(c.value);
  }
  if (http.MaxThreads < 0 || http.MaxThreads > 1 << 20)
    return base::Fail(fmt::format("[http] max-threads: {} is out of range", http.MaxThreads));
  if (http.MaxThreads > 0) o.max_threads = static_cast<int>(http.MaxThreads);
  struct Wait {
    const char* key;
    const std::string& text;
    base::Duration* into;
  } durations[] = {
      {"spare-thread-idle", http.SpareThreadIdle, &o.spare_thread_idle},
      {"thread-start-wait", http.ThreadStartWait, &o.thread_start_wait},
      {"header-timeout", http.HeaderTimeout, &o.header_timeout},
      {"slow-header-grace", http.SlowHeaderGrace, &o.slow_header_grace},
      {"read-timeout", http.ReadTimeout, &o.read_timeout},
      {"slow-body-grace", http.SlowBodyGrace, &o.slow_body_grace},
  };
  for (const Wait& d : durations) {
    if (d.text.empty()) continue;
    auto value = base::ParseDuration(d.text);
    if (!value || *value <= 0)
      return base::Fail(fmt::format("[http] {}: \"{}\" is no positive duration", d.key, d.text));
    *d.into = *value;
  }
  // The server's own ceiling is the largest route's.
  o.max_body_bytes = std::max({limits.form, limits.json, limits.proxy});
  o.body_limit = actions::BodyLimitFor(limits);
  return o;
}

base::Result<base::LogBounds> logBounds(const config::HTTPConfig& http) {
  base::LogBounds b;
  if (http.LogValueBytes != 0 && http.LogValueBytes < static_cast<std::int64_t>(base::kMinLogValueBytes))
    return base::Fail(fmt::format("[http] log-value-bytes: {} is less than {}", http.LogValueBytes,
                                  base::kMinLogValueBytes));
  if (http.LogLineBytes != 0 && http.LogLineBytes < static_cast<std::int64_t>(base::kMinLogLineBytes))
    return base::Fail(fmt::format("[http] log-line-bytes: {} is less than {}", http.LogLineBytes,
                                  base::kMinLogLineBytes));
  if (http.LogLineBytes > std::int64_t{1} << 20)
    return base::Fail(fmt::format("[http] log-line-bytes: {} is more than 1048576", http.LogLineBytes));
  if (http.LogValueBytes > 0) b.value_bytes = static_cast<std::size_t>(http.LogValueBytes);
  if (http.LogLineBytes > 0) b.line_bytes = static_cast<std::size_t>(http.LogLineBytes);
  if (b.value_bytes > b.line_bytes)
    return base::Fail(fmt::format("[http] log-value-bytes: {} is more than the line's {} (log-line-bytes)",
                                  b.value_bytes, b.line_bytes));
  return b;
}

base::Result<base::MemoryReturner::Options> memoryReturnerOptions(const config::HTTPConfig& http) {
  base::MemoryReturner::Options o;
  if (!http.MemoryReturnInterval.empty()) {
    auto value = base::ParseDuration(http.MemoryReturnInterval);
    if (!value || *value <= 0)
      return base::Fail(fmt::format("[http] memory-return-interval: \"{}\" is no positive duration",
                                    http.MemoryReturnInterval));
    o.interval = *value;
  }
  if (http.MemoryReturnThreshold < 0)
    return base::Fail(fmt::format("[http] memory-return-threshold: {} is negative", http.MemoryReturnThreshold));
  if (http.MemoryReturnThreshold > 0) o.threshold = static_cast<std::size_t>(http.MemoryReturnThreshold);
  return o;
}

int runServer(const Args&) {
  const config::Configuration& cfg = config::Config;
  // What one log line may hold, before anything is logged that a client or
  // a peer sent.
  auto bounds = logBounds(cfg.HTTP);
  if (!bounds) base::Std().Fatal(bounds.error().Text());
  base::SetLogBounds(*bounds);
  if (std::string warning = sharedSecretWarning(cfg.KestroConfig.SharedSecret); !warning.empty())
    base::Std().Print(warning);
  // Passwords of cloud sign-ins are derived under a secret of this server.
  const std::string oauth_secret = oauthPasswordSecret(cfg.KestroConfig.SharedSecret);
  if (oauth_secret.empty()) {
    const char* key = std::getenv("KESTROCLOUD_KEY");
    if (key != nullptr && *key != '\0')
      base::Std().Print("Warning: cloud sign-in needs SESSION_SECRET, or a shared secret of your own; "
                        "until one is set it fails");
  }
  models::SetOAuthPasswordSecret(oauth_secret);
  // Password hashing gets a few threads of its own, so that a burst of
  // sign-ins cannot take every core from other requests; the owners'
  // browsers wait apart from the others.
  bcrypt::ConfigurePool(static_cast<int>(std::clamp(cfg.Passwords.HashWorkers, 0LL, 256LL)),
                        static_cast<int>(std::clamp(cfg.Passwords.HashQueue, 0LL, 100000LL)),
                        static_cast<int>(std::clamp(cfg.Passwords.HashQueueKnown, 0LL, 100000LL)));

  // What the console waits on its clusters, before anything reaches one.
  auto limits = metamaster::LimitsFromConfig(cfg.Clusters);
  if (!limits) base::Std().Fatal(limits.error().Text());
  metamaster::SetLimits(*limits);
  http::client::SetDefaultTimeouts(limits->connect_timeout, limits->request_timeout);
  http::client::SetReplyBudget(limits->max_buffered_reply_bytes, limits->max_unregistered_reply_bytes);
  // The buffers of large replies (and other large blocks) go back to the
  // system when freed, so the budget above bounds what the process holds.
  if (!base::MapLargeAllocations(std::size_t{1} << 20))
    base::Std().Print("Warning: freed memory of large replies stays with the process");
  // The many small blocks of large answers and work go back to the system
  // too, a while after they are freed (soon after a large answer).
  auto returner_options = memoryReturnerOptions(cfg.HTTP);
  if (!returner_options) base::Std().Fatal(returner_options.error().Text());
  auto returner = std::make_shared<base::MemoryReturner>(std::move(*returner_options));
  // Where node registrations may come from.
  auto networks = metamaster::RegistrationNetworksFromConfig(cfg.Clusters);
  if (!networks) base::Std().Fatal(networks.error().Text());
  metamaster::SetRegistrationNetworks(std::move(*networks));
  // Whose client-address header is believed (actions::App sets the rule).
  if (auto trust = reverb::ParseProxyTrust(cfg.TrustedProxies, cfg.ClientAddressHeader); !trust)
    base::Std().Fatal(trust.error().Text());

  // A store server that stops answering fails a statement after this long.
  {
    const std::string& text = cfg.Database.StatementTimeout;
    auto limit = text.empty() ? base::Result<base::Duration>(30 * base::kSecond) : base::ParseDuration(text);
    if (!limit || *limit < 0) base::Std().Fatal("[database] statement-timeout: not a duration: \"" + text + "\"");
    models::SetStatementTimeout(*limit);
  }
  // A request that the store ended in a conflict runs again this often.
  {
    const std::string& text = cfg.Database.ConflictPause;
    auto pause = text.empty() ? base::Result<base::Duration>(models::ConflictRetry{}.pause) : base::ParseDuration(text);
    if (!pause || *pause < 0) base::Std().Fatal("[database] conflict-pause: not a duration: \"" + text + "\"");
    const long long times = cfg.Database.ConflictRetries;
    if (times < 0 || times > 100) base::Std().Fatal("[database] conflict-retries: not from 0 to 100: " + std::to_string(times));
    models::SetConflictRetry({static_cast<int>(times), *pause});
  }

  // The cluster service connects the clusters in a task of its own.
  metamaster::M = metamaster::NewService(cfg.MetaConfig, models::DB, stdout);

  // The job queue, before the router: the job-list route takes it when the
  // router is built.
  auto jobs = std::make_shared<jobs::Service>();
  jobs->Open();
  actions::JobsService = jobs;

  // Session cookies travel only over https when the console is served so.
  reverb::sess::SetSecureForURL(cfg.URL);

  web::HttpHandler app = reverb::MethodOverride(actions::App());
  web::HttpHandler dispatcher = web::Mount("/assets/", reverb::AssetsHandler(), std::move(app));
  // Refusals that a request's header decides are answered before its body
  // is read.
  web::HeadCheck head_check = web::JudgeHeads(dispatcher);
  // In development mode a rebuild tool's error page would stand in front of
  // the dispatcher; there is no such tool here, so requests pass straight
  // through in every mode.
  if (config::IsDevelopment())
    base::Std().Print("Development mode: no rebuild tool's error page; requests reach the console directly");

  const std::string address = ":" + cfg.Port;
  base::Std().Printf("Starting on port {}...", address);
  auto options = serverOptions(cfg.HTTP);
  if (!options) base::Std().Fatal(options.error().Text());
  options->head_check = std::move(head_check);
  options->after_large_answer = [returner] { returner->Nudge(); };
  // A large reply from a cluster, or what it decoded to, frees as much when
  // its room in the reply budget goes back, whether or not a large answer
  // was made of it.
  http::client::SetAfterLargeRelease(options->large_answer_bytes,
                                     [weak = std::weak_ptr<base::MemoryReturner>(returner)] {
                                       if (auto r = weak.lock()) r->Nudge();
                                     });
  base::Error err = web::ListenAndServe(address, std::move(dispatcher), std::move(*options));
  // The server's threads are gone: the returner's is stopped before the
  // process ends.
  returner.reset();
  base::Std().Fatal(err ? err.Text() : "the server stopped");
}

}  // namespace cmd
