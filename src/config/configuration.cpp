#include "config/configuration.h"

#include "toml/decode.h"

namespace config {

const toml::Type* KestroConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<KestroConfig>("config.KestroConfig")
                                   .Field<&KestroConfig::SharedSecret>("SharedSecret", "shared-secret")
                                   .Build();
  return t;
}

const toml::Type* MetaConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<MetaConfig>("config.MetaConfig")
                                   .Field<&MetaConfig::URLs>("URLs", "urls")
                                   .Field<&MetaConfig::TLS>("TLS", "use-tls")
                                   .Build();
  return t;
}

const toml::Type* SMTPConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<SMTPConfig>("config.SMTPConfig")
                                   .Field<&SMTPConfig::FromEmail>("FromEmail", "from_email")
                                   .Field<&SMTPConfig::Host>("Host", "host")
                                   .Field<&SMTPConfig::Port>("Port", "port")
                                   .Field<&SMTPConfig::Username>("Username", "username")
                                   .Field<&SMTPConfig::Password>("Password", "password")
                                   .Build();
  return t;
}

const toml::Type* ClustersConfig::TomlType() {
  static const toml::Type* t =
      toml::RecordBuilder<ClustersConfig>("config.ClustersConfig")
          .Field<&ClustersConfig::RegistrationTimeout>("RegistrationTimeout", "registration-timeout")
          .Field<&ClustersConfig::Registrations>("Registrations", "registrations")
          .Field<&ClustersConfig::RegistrationsPerAddress>("RegistrationsPerAddress", "registrations-per-address")
          .Field<&ClustersConfig::RegistrationWaits>("RegistrationWaits", "registration-waits")
          .Field<&ClustersConfig::RetryInterval>("RetryInterval", "retry-interval")
          .Field<&ClustersConfig::PollTimeout>("PollTimeout", "poll-timeout")
          .Field<&ClustersConfig::PollPause>("PollPause", "poll-pause")
          .Field<&ClustersConfig::PollMaxPause>("PollMaxPause", "poll-max-pause")
          .Field<&ClustersConfig::PollMinInterval>("PollMinInterval", "poll-min-interval")
          .Field<&ClustersConfig::ConnectTimeout>("ConnectTimeout", "connect-timeout")
          .Field<&ClustersConfig::RequestTimeout>("RequestTimeout", "request-timeout")
          .Field<&ClustersConfig::CallsPerCluster>("CallsPerCluster", "calls-per-cluster")
          .Field<&ClustersConfig::QueuePerCluster>("QueuePerCluster", "queue-per-cluster")
          .Field<&ClustersConfig::ListCalls>("ListCalls", "list-calls")
          .Field<&ClustersConfig::ClaimsRetryTimeout>("ClaimsRetryTimeout", "claims-retry-timeout")
          .Field<&ClustersConfig::MaxReplyBytes>("MaxReplyBytes", "max-reply-bytes")
          .Field<&ClustersConfig::MaxSnapshotBytes>("MaxSnapshotBytes", "max-snapshot-bytes")
          .Field<&ClustersConfig::MaxBufferedReplyBytes>("MaxBufferedReplyBytes", "max-buffered-reply-bytes")
          .Field<&ClustersConfig::MaxUnregisteredReplyBytes>("MaxUnregisteredReplyBytes",
                                                             "max-unregistered-reply-bytes")
          .Field<&ClustersConfig::SnapshotHeadroomBytes>("SnapshotHeadroomBytes", "snapshot-headroom-bytes")
          .Field<&ClustersConfig::MaxAnswerBytes>("MaxAnswerBytes", "max-answer-bytes")
          .Field<&ClustersConfig::MaxUnclaimedClusters>("MaxUnclaimedClusters", "max-unclaimed-clusters")
          .Field<&ClustersConfig::UnclaimedPollThreads>("UnclaimedPollThreads", "unclaimed-poll-threads")
          .Field<&ClustersConfig::UnclaimedPollInterval>("UnclaimedPollInterval", "unclaimed-poll-interval")
          .Field<&ClustersConfig::UnclaimedPollWait>("UnclaimedPollWait", "unclaimed-poll-wait")
          .Field<&ClustersConfig::UnreachableMaxInterval>("UnreachableMaxInterval", "unreachable-max-interval")
          .Field<&ClustersConfig::RegistrationNetworks>("RegistrationNetworks", "registration-networks")
          .Build();
  return t;
}

const toml::Type* DatabaseConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<DatabaseConfig>("config.DatabaseConfig")
                                   .Field<&DatabaseConfig::URL>("URL", "url")
                                   .Field<&DatabaseConfig::StatementTimeout>("StatementTimeout", "statement-timeout")
                                   .Field<&DatabaseConfig::ConflictRetries>("ConflictRetries", "conflict-retries")
                                   .Field<&DatabaseConfig::ConflictPause>("ConflictPause", "conflict-pause")
                                   .Build();
  return t;
}

const toml::Type* PasswordsConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<PasswordsConfig>("config.PasswordsConfig")
                                   .Field<&PasswordsConfig::HashWorkers>("HashWorkers", "hash-workers")
                                   .Field<&PasswordsConfig::HashQueue>("HashQueue", "hash-queue")
                                   .Field<&PasswordsConfig::HashQueueKnown>("HashQueueKnown", "hash-queue-known")
                                   .Build();
  return t;
}

const toml::Type* SignInConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<SignInConfig>("config.SignInConfig")
                                   .Field<&SignInConfig::FailuresPerAccount>("FailuresPerAccount", "failures-per-account")
                                   .Field<&SignInConfig::FailuresPerAddress>("FailuresPerAddress", "failures-per-address")
                                   .Field<&SignInConfig::WindowSeconds>("WindowSeconds", "window-seconds")
                                   .Field<&SignInConfig::FailuresPerAccountOverall>("FailuresPerAccountOverall",
                                                                                    "failures-per-account-overall")
                                   .Field<&SignInConfig::KnownBrowserDays>("KnownBrowserDays", "known-browser-days")
                                   .Build();
  return t;
}

const toml::Type* UsersConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<UsersConfig>("config.UsersConfig")
                                   .Field<&UsersConfig::MaxBatchDelete>("MaxBatchDelete", "max-batch-delete")
                                   .Build();
  return t;
}

const toml::Type* ExplorersConfig::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<ExplorersConfig>("config.ExplorersConfig")
                                   .Field<&ExplorersConfig::MaxBytes>("MaxBytes", "max-bytes")
                                   .Field<&ExplorersConfig::MaxPerUser>("MaxPerUser", "max-per-user")
                                   .Build();
  return t;
}

const toml::Type* HTTPConfig::TomlType() {
  static const toml::Type* t =
      toml::RecordBuilder<HTTPConfig>("config.HTTPConfig")
          .Field<&HTTPConfig::MaxThreads>("MaxThreads", "max-threads")
          .Field<&HTTPConfig::SpareThreadIdle>("SpareThreadIdle", "spare-thread-idle")
          .Field<&HTTPConfig::ThreadStartWait>("ThreadStartWait", "thread-start-wait")
          .Field<&HTTPConfig::MaxConnectionsPerAddress>("MaxConnectionsPerAddress", "max-connections-per-address")
          .Field<&HTTPConfig::MaxBufferedBodyBytes>("MaxBufferedBodyBytes", "max-buffered-body-bytes")
          .Field<&HTTPConfig::FormBodyLimit>("FormBodyLimit", "form-body-limit")
          .Field<&HTTPConfig::JSONBodyLimit>("JSONBodyLimit", "json-body-limit")
          .Field<&HTTPConfig::ProxyBodyLimit>("ProxyBodyLimit", "proxy-body-limit")
          .Field<&HTTPConfig::MaxBodyBytesPerAddress>("MaxBodyBytesPerAddress", "max-body-bytes-per-address")
          .Field<&HTTPConfig::MaxUnsignedBodyBytes>("MaxUnsignedBodyBytes", "max-unsigned-body-bytes")
          .Field<&HTTPConfig::MaxConnections>("MaxConnections", "max-connections")
          .Field<&HTTPConfig::MaxHeaderBytes>("MaxHeaderBytes", "max-header-bytes")
          .Field<&HTTPConfig::FreeHeaderBytes>("FreeHeaderBytes", "free-header-bytes")
          .Field<&HTTPConfig::HeaderTimeout>("HeaderTimeout", "header-timeout")
          .Field<&HTTPConfig::SlowHeaderGrace>("SlowHeaderGrace", "slow-header-grace")
          .Field<&HTTPConfig::ReadTimeout>("ReadTimeout", "read-timeout")
          .Field<&HTTPConfig::SlowBodyGrace>("SlowBodyGrace", "slow-body-grace")
          .Field<&HTTPConfig::MinBodyRate>("MinBodyRate", "min-body-rate")
          .Field<&HTTPConfig::MaxHandlersPerAddress>("MaxHandlersPerAddress", "max-handlers-per-address")
          .Field<&HTTPConfig::LogValueBytes>("LogValueBytes", "log-value-bytes")
          .Field<&HTTPConfig::LogLineBytes>("LogLineBytes", "log-line-bytes")
          .Field<&HTTPConfig::MemoryReturnInterval>("MemoryReturnInterval", "memory-return-interval")
          .Field<&HTTPConfig::MemoryReturnThreshold>("MemoryReturnThreshold", "memory-return-threshold")
          .Build();
  return t;
}

const toml::Type* Configuration::TomlType() {
  static const toml::Type* t = toml::RecordBuilder<Configuration>("config.Configuration")
                                   .Field<&Configuration::URL>("URL", "url")
                                   .Field<&Configuration::Hostname>("Hostname", "hostname")
                                   .Field<&Configuration::Port>("Port", "port")
                                   .Field<&Configuration::KestroConfig>("KestroConfig", "kestrodb")
                                   .Field<&Configuration::MetaConfig>("MetaConfig", "meta")
                                   .Field<&Configuration::SMTP>("SMTP", "smtp")
                                   .Field<&Configuration::Database>("Database", "database")
                                   .Field<&Configuration::TrustedProxies>("TrustedProxies", "trusted-proxies")
                                   .Field<&Configuration::ClientAddressHeader>("ClientAddressHeader",
                                                                               "client-address-header")
                                   .Field<&Configuration::Passwords>("Passwords", "passwords")
                                   .Field<&Configuration::SignIn>("SignIn", "sign-in")
                                   .Field<&Configuration::Explorers>("Explorers", "explorers")
                                   .Field<&Configuration::Users>("Users", "users")
                                   .Field<&Configuration::Clusters>("Clusters", "clusters")
                                   .Field<&Configuration::HTTP>("HTTP", "http")
                                   .Build();
  return t;
}

base::Result<Configuration> DecodeConfiguration(std::string_view text) {
  Configuration c;
  if (base::Error err = toml::Unmarshal(text, &c)) return base::Fail(err);
  return c;
}

}  // namespace config
