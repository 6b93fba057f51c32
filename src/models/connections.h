// Named store connections: the store connection file "database.yml" and the
// connections registered by configuration loading.
//
// The file is looked up in these folders, the first one holding it wins:
// ".", "./config", "/config", "../", "../config", "../..", "../../config",
// then every folder added with AddConnectionFileFolder (configuration loading
// adds "config" below the application root). Before it is read as YAML,
// placeholders of the forms {{ env "NAME" }} and {{ envOr "NAME" "default" }}
// are replaced by the environment variable's value (the default when unset
// or empty). Each top-level section is one connection named after a run mode
// with the keys dialect, database, host, port, user, password, url, options.
//
// Thread safety: every function takes the registry's lock; callable from any
// thread, though start-up is the only writer in the console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/connection.h"

namespace models {

// Adds a folder to the end of the lookup list.
void AddConnectionFileFolder(std::string folder);
// The folders looked in, in order.
std::vector<std::string> ConnectionFileFolders();

// Finds and reads the connection file, replacing the connections read from a
// file before (registered connections of the same name are replaced too).
// No file found is no error.
base::Error LoadConnectionFile();
// Reads connections from YAML text (placeholders expanded first).
base::Error LoadConnectionText(std::string_view yaml);

// Registers (or replaces) a named connection.
void RegisterConnection(const std::string& name, ConnectionDetails details);
// The named connection, or an error naming the missing connection.
base::Result<ConnectionDetails> ConnectionNamed(const std::string& name);

// Opens the named connection.
base::Result<std::shared_ptr<Connection>> OpenNamed(const std::string& name);

// Replaces {{ env "X" }} and {{ envOr "X" "default" }} placeholders.
base::Result<std::string> ExpandEnvPlaceholders(std::string_view text);

}  // namespace models
