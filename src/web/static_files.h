// Static files served from memory.
//
// The file's bytes are sent from where the lookup found them, never copied
// per request (see ResponseWriter::WriteShared).
//
// FileServer answers GET and HEAD for paths below a prefix from a lookup
// function, with the content type by file extension (else by content),
// Last-Modified, an ETag made of modification time and size, and
// "Cache-Control: no-cache" so browsers revalidate; If-None-Match and
// If-Modified-Since give 304. Paths with a ".." segment, a backslash or a NUL
// byte are refused with 400 before the lookup, so no path leaves the folder
// served; a missing file or a folder is 404.
//
// Thread safety: the handler may serve any number of threads at once when
// the lookup may.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/router.h"

namespace web {

struct StaticFile {
  std::string_view data;
  std::chrono::system_clock::time_point mod_time{};
  bool is_dir = false;
  std::shared_ptr<const void> owner;  // keeps `data` alive until it is sent, when needed
};

// Finds a file by its path below the prefix ("generated/app.js"); any error
// answers 404.
using FileLookup = std::function<base::Result<StaticFile>(std::string_view path)>;

HttpHandler FileServer(std::string prefix, FileLookup lookup);

// The content type of a file name by its extension; "" when unknown.
std::string_view MimeTypeByExtension(std::string_view name);

}  // namespace web
