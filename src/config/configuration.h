// The console's configuration record and its sections.
//
// `Configuration` holds what the configuration file (TOML) sets: the public
// address, host name and port, the secret shared with the clusters, the
// clusters registered by configuration, the mail server and the console
// store. Each record declares its fields to the TOML codec once (declared
// name and file key); keys the record does not have are passed over, and a
// key absent from the file leaves its field as the record starts it: empty,
// false or without entries, except the limits below, which start at their
// documented defaults.
//
// Plain values: filled once at start-up and read-only afterwards, so they may
// then be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toml/type.h"

namespace config {

// Settings shared with the clusters.
struct KestroConfig {
  std::string SharedSecret;  // `shared-secret`: signs the clusters' bearer tokens

  static const toml::Type* TomlType();
};

// One cluster registered by configuration.
struct MetaConfig {
  std::vector<std::string> URLs;  // `urls`: addresses of the cluster's meta nodes
  bool TLS = false;               // `use-tls`: the meta nodes are reached over TLS

  static const toml::Type* TomlType();
};

// The mail server.
struct SMTPConfig {
  std::string FromEmail;  // `from_email`
  std::string Host;       // `host`
  std::string Port;       // `port`: text holding a decimal integer
  std::string Username;   // `username`; empty for none
  std::string Password;   // `password`

  static const toml::Type* TomlType();
};

// How long and how much the console waits on its clusters. Durations are
// texts such as "10s" or "1m30s"; an empty text or 0 takes the default
// (see metamaster::Limits and the README).
struct ClustersConfig {
  std::string RegistrationTimeout;  // `registration-timeout`
  long long Registrations = 0;      // `registrations`: new-cluster registrations at once
  long long RegistrationsPerAddress = 0;  // `registrations-per-address`: of those, from one client address
  long long RegistrationWaits = 0;  // `registration-waits`: waiting for a place while all are taken
  std::string RetryInterval;        // `retry-interval`
  std::string PollTimeout;          // `poll-timeout`
  // The pause after a snapshot poll that brought nothing new or failed
  // (`poll-pause`), doubling while such polls follow each other up to
  // `poll-max-pause`.
  std::string PollPause;
  std::string PollMaxPause;
  // `poll-min-interval`: the least time between the starts of two polls of
  // one cluster, whatever each brought; "0s" is refused.
  std::string PollMinInterval;
  std::string ConnectTimeout;       // `connect-timeout`
  std::string RequestTimeout;       // `request-timeout`
  long long CallsPerCluster = 0;    // `calls-per-cluster`
  long long QueuePerCluster = 0;    // `queue-per-cluster`
  long long ListCalls = 0;          // `list-calls`: the cluster lists' calls for users at once
  std::string ClaimsRetryTimeout;   // `claims-retry-timeout`: a fan-out's wait for the store to tell the claims
  // Bytes of the replies read from nodes: one reply (`max-reply-bytes`), one
  // snapshot (`max-snapshot-bytes`), all replies being read at once
  // (`max-buffered-reply-bytes`) and, of those, the replies for clusters not
  // registered yet (`max-unregistered-reply-bytes`); how much more than
  // twice its largest snapshot a connected cluster's next snapshot may hold
  // (`snapshot-headroom-bytes`); 0: the default.
  long long MaxReplyBytes = 0;
  long long MaxSnapshotBytes = 0;
  long long MaxBufferedReplyBytes = 0;
  long long MaxUnregisteredReplyBytes = 0;
  long long SnapshotHeadroomBytes = 0;
  // `max-answer-bytes`: the largest answer the console builds from what a
  // cluster sent (its roles with their databases, the database manager's
  // view); 0: the default.
  long long MaxAnswerBytes = 0;
  // What the clusters nobody has claimed may cost beyond bytes: how many the
  // console keeps (`max-unclaimed-clusters`), the threads that poll them
  // (`unclaimed-poll-threads`), how often (`unclaimed-poll-interval`) and how
  // long each poll may be held (`unclaimed-poll-wait`), and the longest pause
  // between attempts to reach such a cluster while its nodes do not answer
  // (`unreachable-max-interval`); 0 or empty: the default.
  long long MaxUnclaimedClusters = 0;
  long long UnclaimedPollThreads = 0;
  std::string UnclaimedPollInterval;
  std::string UnclaimedPollWait;
  std::string UnreachableMaxInterval;
  // `registration-networks`: CIDR networks node registrations may come from;
  // empty: any address.
  std::vector<std::string> RegistrationNetworks;

  static const toml::Type* TomlType();
};

// The console store.
struct DatabaseConfig {
  std::string URL{};  // `url`: the store URL; empty: the store connection file's
  // `statement-timeout`: longest wait for one statement on a PostgreSQL or
  // MySQL store ("30s" when empty).
  std::string StatementTimeout{};
  // `conflict-retries`: how often a request whose transaction the store
  // ended in a conflict (a deadlock broken) is run again; 0: never.
  long long ConflictRetries = 3;
  // `conflict-pause`: the mean pause before the first such run, longer for
  // each further one ("20ms" when empty).
  std::string ConflictPause{};

  static const toml::Type* TomlType();
};

// What password hashing may cost: bcrypt runs on a few worker threads of its
// own, and requests that find them busy and the queue full are refused (429).
struct PasswordsConfig {
  long long HashWorkers = 0;  // `hash-workers`: worker threads; 0 or less: a quarter of the cores, at least 1
  long long HashQueue = 16;   // `hash-queue`: hashings that may wait for a worker
  // `hash-queue-known`: hashings for browsers that signed in to the account
  // before (the known-browser marker) that may wait apart, ahead of the others
  long long HashQueueKnown = 4;

  static const toml::Type* TomlType();
};

// The limits on failed sign-ins. An account is slowed down per client
// address, so an attack from one address does not lock its owner out
// everywhere else, and over all addresses for browsers that never signed in
// to it.
struct SignInConfig {
  long long FailuresPerAccount = 5;   // `failures-per-account`: per account and address in a window
  long long FailuresPerAddress = 20;  // `failures-per-address`: per address, all accounts, in a window
  long long WindowSeconds = 900;      // `window-seconds`: length of the window
  // `failures-per-account-overall`: per account over all addresses in a
  // window, from browsers that never signed in to it
  long long FailuresPerAccountOverall = 30;
  long long KnownBrowserDays = 365;  // `known-browser-days`: how long a browser's sign-in marker lasts

  static const toml::Type* TomlType();
};

// The limits on saved data-explorer views.
struct ExplorersConfig {
  long long MaxBytes = 256 * 1024;  // `max-bytes`: the size of one explorer's data
  long long MaxPerUser = 100;       // `max-per-user`: explorers one user may keep

  static const toml::Type* TomlType();
};

// The limits on console-user requests.
struct UsersConfig {
  long long MaxBatchDelete = 1000;  // `max-batch-delete`: IDs one batch deletion may name; 0 or less: no limit

  static const toml::Type* TomlType();
};

// The web server's limits. A field left at zero (or empty) takes its
// default, which cmd::serverOptions applies.
struct HTTPConfig {
  std::int64_t MaxThreads = 0;               // `max-threads`: serving threads at most
  std::string SpareThreadIdle{};             // `spare-thread-idle`: duration text, e.g. "30s"
  std::string ThreadStartWait{};             // `thread-start-wait`: duration text, e.g. "5ms"
  std::int64_t MaxConnectionsPerAddress = 0; // `max-connections-per-address`
  std::int64_t MaxBufferedBodyBytes = 0;     // `max-buffered-body-bytes`: all bodies held at once
  std::int64_t FormBodyLimit = 0;            // `form-body-limit`: sign-in, reset, activation forms
  std::int64_t JSONBodyLimit = 0;            // `json-body-limit`: every other route but the proxy
  std::int64_t ProxyBodyLimit = 0;           // `proxy-body-limit`: the data proxy
  std::int64_t MaxBodyBytesPerAddress = 0;   // `max-body-bytes-per-address`: bodies held from one address
  std::int64_t MaxUnsignedBodyBytes = 0;     // `max-unsigned-body-bytes`: bodies held without a session
  std::int64_t MaxConnections = 0;           // `max-connections`: open at once; 0: from the descriptor limit
  std::int64_t MaxHeaderBytes = 0;           // `max-header-bytes`: one request's line and header fields
  std::int64_t FreeHeaderBytes = 0;          // `free-header-bytes`: header bytes a connection holds outside the rooms
  std::string HeaderTimeout{};               // `header-timeout`: duration text, e.g. "10s"
  std::string SlowHeaderGrace{};             // `slow-header-grace`: duration text, e.g. "1s"
  std::string ReadTimeout{};                 // `read-timeout`: duration text, e.g. "30s"
  std::string SlowBodyGrace{};               // `slow-body-grace`: duration text, e.g. "1s"
  std::int64_t MinBodyRate = 0;              // `min-body-rate`: bytes a second a body or answer keeps up
  std::int64_t MaxHandlersPerAddress = 0;    // `max-handlers-per-address`: requests of one address served at once
  std::int64_t LogValueBytes = 0;            // `log-value-bytes`: one request value as a log line shows it
  std::int64_t LogLineBytes = 0;             // `log-line-bytes`: one whole log line
  std::string MemoryReturnInterval{};        // `memory-return-interval`: duration text, e.g. "5s"
  std::int64_t MemoryReturnThreshold = 0;    // `memory-return-threshold`: free heap bytes handed back beyond

  static const toml::Type* TomlType();
};

struct Configuration {
  std::string URL;       // `url`: public base address
  std::string Hostname;  // `hostname`: kept, read by nothing
  std::string Port;      // `port`: the port the server listens on
  config::KestroConfig KestroConfig;            // table `kestrodb`
  std::vector<config::MetaConfig> MetaConfig;   // array of tables `meta`
  config::SMTPConfig SMTP;                      // table `smtp`
  config::DatabaseConfig Database;              // table `database`
  // `trusted-proxies`: addresses and CIDR networks of the reverse proxies
  // whose client-address header names the client; no one's by default.
  std::vector<std::string> TrustedProxies;
  // `client-address-header`: the one header those proxies name the client
  // in, "X-Forwarded-For" or "X-Real-IP".
  std::string ClientAddressHeader = "X-Forwarded-For";
  config::PasswordsConfig Passwords;            // table `passwords`
  config::SignInConfig SignIn;                  // table `sign-in`
  config::ExplorersConfig Explorers;            // table `explorers`
  config::UsersConfig Users;                    // table `users`
  config::ClustersConfig Clusters;              // table `clusters`
  config::HTTPConfig HTTP;                      // table `http`

  static const toml::Type* TomlType();
};

// Decodes a configuration text (TOML) into a fresh record. Failures carry the
// codec's messages ("toml: line %d: ...", "toml: unmarshal: ...").
base::Result<Configuration> DecodeConfiguration(std::string_view text);

}  // namespace config
