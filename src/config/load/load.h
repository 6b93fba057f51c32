// Configuration loading: the configuration file, the environment overrides,
// the mailer and the console store connection.
//
// This is the loading half of the `config` package. It lives in a library of
// its own (config/load) because it reaches the mailer and the store, and those
// (through the asset boxes) depend on the run mode and application root of
// config/env.h: keeping both halves in one library would make the library
// graph circular. The functions are still in namespace `config`.
//
// `Load` runs once, on the start-up thread, before `migrate` or `server` does
// anything else, and before any other thread exists. It fills `config::Config`,
// hands the mail settings to `mail::InitMail` and sets `models::DB`; all three
// are read-only afterwards and may then be read from any thread. Every failure
// is fatal: the message goes to the standard line logger and the process ends
// with status 1.
//
// The steps are also offered one by one, each returning the fatal message as
// its error value, so that they can be tested without ending the process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/configuration.h"
#include "mail/mail.h"

namespace config {

// The process-wide configuration record; empty until Load fills it.
extern Configuration Config;

struct LoadOptions {
  // Create the store's database (the file and its folder for sqlite3, the
  // database on the server otherwise) when the store cannot be opened as it
  // is. `migrate` asks for this: the store connection is opened while the
  // configuration is loaded, so a database that does not exist yet must be
  // created before that, not after.
  bool create_database = false;
};

// Loads the configuration at `path` as described above; returns only on
// success.
void Load(const std::string& path, const LoadOptions& options = {});

// Load without ending the process: the error's text is the fatal message
// ("You must specify a path to the config!", "Error with specified path: ...",
// "Error loading configuration: ...", "Error decoding configuration: ...",
// "Mail configuration failure: ...", "Error creating database: ...",
// "Error setting up database connection: ...").
base::Error LoadConfig(const std::string& path, const LoadOptions& options = {});

// Decodes the file into Config and applies the environment overrides. Logs
// "Loading config at <path>".
base::Error load(const std::string& path);

// The ten overrides, in order: URL, PORT, HOSTNAME, SHARED_SECRET, SMTP_HOST,
// SMTP_PORT, SMTP_USERNAME, SMTP_PASSWORD, SMTP_FROM_EMAIL, DATABASE_URL. A
// variable that is set and non-empty replaces its field. `meta` has none.
void ApplyEnvOverrides(Configuration& c);

// The mail settings of a record. The SMTP port must be a decimal integer
// (an empty text included fails, with the parser's message).
base::Result<mail::Config> mailConfig(const Configuration& c);

// Registers the `database` URL (when non-empty) as the store connection
// named after the run mode and opens that connection into models::DB.
// Error texts never carry the store's password.
base::Error connectDatabase(const DatabaseConfig& db, const LoadOptions& options = {});

// `text` with every occurrence of the password of the store URL `url` (as
// written and percent-decoded) and of `password` replaced by "xxxxx".
std::string RedactStorePassword(std::string text, std::string_view url, std::string_view password = {});

// Process start: adds "config" below AppRoot() as the last folder in which
// the store layer looks for its connection file "database.yml", and has it
// read the file again. A file that cannot be read is remembered and named in
// the error when its connection is needed.
void InitStoreLookup();

}  // namespace config
