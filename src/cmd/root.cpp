/*
 * Parses the command line, runs the chosen command and returns the exit status of the process.
 * Parsing fills cfgFile, args and force before a command starts, so the commands read settled
 * values. migrate and server go through ConfigCheck first, while init and version do not.
 */
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cmd/cmd.h"

namespace cmd {

std::string Version;
std::string cfgFile = kDefaultConfigPath;

int Execute(int argc, char** argv) {
  CLI::App root(showVersion(), "kestrodata-quillomere");
  // Subcommands pass options they do not know to the root, so --config is
  // accepted before or after the subcommand.
  root.fallthrough();
  root.add_option("-c,--config", cfgFile, "path to the configuration file for this application")
      ->capture_default_str();

  Args args;
  auto add = [&](const char* name, const char* description) {
    CLI::App* sub = root.add_subcommand(name, description);
    // The four subcommands share one list, which works because at most one of them is parsed.
    sub->add_option("args", args, "ignored");  // surplus arguments are accepted
    return sub;
  };
  CLI::App* init = add("init", "Writes a default set of configration files for you.");
  bool force = false;
  init->add_flag("-f,--force", force, "replace a configuration file that is already there");
  CLI::App* migrate =
      add("migrate", "Runs the database migrations for the KestroData Quillomere Web UI server.");
  CLI::App* server = add("server", "Runs the KestroData Quillomere Web UI server.");
  server->alias("run");
  CLI::App* version = add("version", "");
  // Zero is allowed so that a bare call gets past parsing and reaches the help at the end.
  root.require_subcommand(0, 1);

  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the error itself and returns 0 for help; other codes are replaced by
    // 255 below.
    int rc = root.exit(e);
    if (rc == 0) return 0;  // --help
    std::cout << e.what() << "\n" << std::flush;
    return 255;
  }

  if (init->parsed()) return writeDefaultConfiguration(args, force);
  if (migrate->parsed()) {
    ConfigCheck(args, /*create_database=*/true);
    return runMigrations(args);
  }
  if (server->parsed()) {
    ConfigCheck(args);
    return runServer(args);
  }
  if (version->parsed()) {
    std::cout << showVersion() << "\n" << std::flush;
    return 0;
  }
  std::cout << root.help() << std::flush;
  return 0;
}

}  // namespace cmd
