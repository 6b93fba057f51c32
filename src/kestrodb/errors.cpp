/*
 * Defines the root package's error values that need more than a fixed one-line text: a notice
 * assembled once during static initialization, and two functions that put a name into their
 * message.
 */
#include "kestrodb/errors.h"

#include <string>

namespace kestrodb {

namespace {

std::string UpgradeNotice() {
  const std::string stars(67, '*');
  std::string text = "\n\n";
  text += stars + "\n";
  // The title has 33 characters, so 17 spaces before it centre it under the 67 stars: 17 + 33 + 17
  // = 67.
  text += std::string(17, ' ') + "UNSUPPORTED SHARD FORMAT DETECTED\n";
  text += "\n";
  text += "As of version 0.11, only tsm shards are supported. Please use the\n";
  text += "kestro_tsm tool to convert non-tsm shards.\n";
  text += "\n";
  text += "More information can be found at the documentation site:\n";
  text += "https://docs.kestrodata.com/kestrodb/latest/administration/upgrading\n";
  text += stars + "\n\n";
  return text;
}

}  // namespace

const base::Error ErrUpgradeEngine = base::Error::New(UpgradeNotice());

base::Error ErrDatabaseNotFound(std::string_view name) {
  return base::Error::New("database not found: " + std::string(name));
}

base::Error ErrRetentionPolicyNotFound(std::string_view name) {
  return base::Error::New("retention policy not found: " + std::string(name));
}

}  // namespace kestrodb
