// The command line: the root command `kestrodata-quillomere`, its persistent
// flag --config/-c and the subcommands init, migrate, server (alias run) and
// version.
//
// The process entry copies the stamped build version into cmd::Version and
// calls cmd::Execute once, on the main thread. The actions below are plain
// functions, one per file (init.cpp, migrate.cpp, server.cpp, with the
// configuration check in config_check.cpp); each returns the process's exit
// status.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log_text.h"
#include "base/memory_returner.h"
#include "config/configuration.h"
#include "web/server.h"

namespace cmd {

// The version the version text shows; empty until the process entry sets it.
extern std::string Version;
// The value of --config ("config/kestrodata-quillomere.toml" by default).
extern std::string cfgFile;

inline constexpr const char* kDefaultConfigPath = "config/kestrodata-quillomere.toml";

// Parses the command line and runs the chosen subcommand; returns the exit
// status: the action's status, 0 for the bare root command (help) and 255
// when the command line is rejected.
int Execute(int argc, char** argv);

// "Kestro Quillomere Web UI (Version: <Version>)", with the run mode in
// upper case when Version is empty.
std::string showVersion();

// Surplus arguments after the subcommand, passed to every action and ignored.
using Args = std::vector<std::string>;

// init: prints the banner and writes the default configuration to cfgFile.
// An existing file is replaced only when `overwrite` (init --force); else it
// stays as it is and the status is 1.
int writeDefaultConfiguration(const Args& args, bool overwrite = false);
// The banner init prints, for the given configuration path.
std::string initBanner(const std::string& config_path);

// Runs before migrate and server: loads the configuration named by cfgFile;
// every failure ends the process. For migrate (`create_database`) the store's
// database is created when it does not open as it is, because loading opens
// the store connection.
void ConfigCheck(const Args& args, bool create_database = false);
// migrate: brings the console store's schema up to date. A failure is
// reported with status 1; success is never claimed for a schema not built.
int runMigrations(const Args& args);
// Unpacks the migrations box into a new folder below the temporary folder
// ("kestro-quillomere-migrations" and a random suffix); returns its path. On
// a failure to unpack, the folder made so far is removed.
base::Result<std::string> unpackMigrations();
// server: starts the web console; returns only when it fails.
int runServer(const Args& args);
// The web server's options from the [http] table: a field left at zero (or
// empty) takes its default (max-threads 1024, spare-thread-idle 30s,
// thread-start-wait 5ms, max-connections-per-address 256,
// max-handlers-per-address 16,
// max-buffered-body-bytes 128 MiB, form-body-limit 16 KiB, json-body-limit
// 1 MiB, proxy-body-limit 25 MiB, max-header-bytes 1 MiB, free-header-bytes
// 16 KiB);
// the body limits reach the server through actions::BodyLimitFor. A negative
// number or a duration that does not parse is an error naming its key.
base::Result<web::ServerOptions> serverOptions(const config::HTTPConfig& http);
// What one log line may hold, from the [http] table: log-value-bytes
// (default 2048) for one value a request sent, log-line-bytes (default 8192)
// for a whole line; zero takes the default. A value below its least
// (base::kMinLogValueBytes, base::kMinLogLineBytes), a line bound above
// 1 MiB, or a value bound above the line's is an error naming its key. The
// server start-up hands the bounds to base::SetLogBounds.
base::Result<base::LogBounds> logBounds(const config::HTTPConfig& http);
// The memory returner's settings from the [http] table:
// memory-return-interval (default 5s) and memory-return-threshold (default
// 16 MiB); zero or empty takes the default. A negative threshold or an
// interval that is not a positive duration is an error naming its key.
base::Result<base::MemoryReturner::Options> memoryReturnerOptions(const config::HTTPConfig& http);
// The warning about the shared secret ("" when it is set and not the default
// text's); never shows the secret.
std::string sharedSecretWarning(const std::string& secret);
// The secret cloud sign-in passwords are derived under (the server start-up
// hands it to models::SetOAuthPasswordSecret): SESSION_SECRET when set, else
// the configured shared secret unless it is empty or the default text's
// (which anyone can read); else "" and cloud sign-in fails.
std::string oauthPasswordSecret(const std::string& shared_secret);

}  // namespace cmd
