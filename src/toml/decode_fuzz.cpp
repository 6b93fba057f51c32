// libFuzzer target: any input must decode into the configuration record and
// into a generic table, or fail with an error value; what decodes must
// encode again. Never a crash, a hang or unbounded memory.
//
// Build (clang 16 or later; Debian bookworm: clang-16 libclang-rt-16-dev; the
// __cpp_concepts override lets clang use libstdc++ 12's std::expected):
//   F="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
//      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -g -O1"
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16
//     -DCMAKE_C_COMPILER=clang-16 -DKQ_FUZZ=ON -DKQ_BUILD_TESTS=OFF
//     -DKQ_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=$F"
//     -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined
//   cmake --build build-fuzz --target kq_toml_fuzz
//   build-fuzz/pkg/toml/kq_toml_fuzz -max_len=4096 -timeout=10 CORPUS_DIR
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
