#include "configfile/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/logger.h"

namespace configfile {

base::Error Config::CheckPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error::New(fmt::format("stat {}: {}", path, base::ErrnoText(errno)));
  }
  return {};
}

base::Error DecodeFileInto(const std::string& path, const toml::Type* type, void* target) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  auto data = toml::ReadDocument(in);
  if (!data) return data.error();
  return toml::UnmarshalInto(*data, type, target, "*" + type->Name());
}

std::string Config::EncodeDefault() const {
  auto text = toml::MarshalValue(example_type_, example_.get());
  if (!text) base::Std().Fatal(text.error().Text());
  return *text;
}

}  // namespace configfile
