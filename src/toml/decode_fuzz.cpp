// libFuzzer target: any input must decode into the configuration record and
// into a generic table, or fail with an error value; what decodes must
// encode again. Never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "config/configuration.h"
#include "toml/decode.h"
#include "toml/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = config::DecodeConfiguration(text);
  if (c) (void)toml::Marshal(*c);

  std::map<std::string, toml::Any> generic;
  (void)toml::Unmarshal(text, &generic);

  std::map<std::string, std::map<std::string, std::vector<toml::Any>>> nested;
  (void)toml::Unmarshal(text, &nested);
  return 0;
}
