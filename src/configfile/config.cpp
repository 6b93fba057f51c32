#include "configfile/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/logger.h"

namespace configfile {

namespace {

// The platform's text for an errno value, in the lower-case form of system
// call errors ("no such file or directory").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Error Config::CheckPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error::New(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  }
  return {};
}

base::Error DecodeFileInto(const std::string& path, const toml::Type* type, void* target) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(fmt::format("open {}: {}", path, ErrnoText(errno)));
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
