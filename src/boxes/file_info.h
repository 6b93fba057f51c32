// What a box tells about one of its files or folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace boxes {

struct FileInfo {
  std::string path;  // relative to the box ("." for the box's own folder)
  bool is_dir = false;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};
};

}  // namespace boxes
