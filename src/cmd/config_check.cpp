/*
 * Loads the configuration at cfgFile, with the caller deciding whether the database may be
 * created.
 */
#include "cmd/cmd.h"
#include "config/load/load.h"

namespace cmd {

void ConfigCheck(const Args&, bool create_database) {
  config::LoadOptions options;
  options.create_database = create_database;
  config::Load(cfgFile, options);
}

}  // namespace cmd
