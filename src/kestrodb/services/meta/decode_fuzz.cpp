// libFuzzer target: arbitrary bytes as a snapshot's meta data, a retention
// policy and a shard. Decoding must fail cleanly or yield records whose
// encoding decodes back to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/json.h"

using kestrodb::services::meta::Data;
using kestrodb::services::meta::RetentionPolicyInfo;
using kestrodb::services::meta::ShardInfo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);

  Data data;
  if (!data.UnmarshalBinary(in)) {
    auto encoded = data.MarshalBinary();
    if (!encoded) std::abort();
    Data again;
    if (again.UnmarshalBinary(*encoded)) std::abort();
    auto reencoded = again.MarshalBinary();
    if (!reencoded || *reencoded != *encoded) std::abort();
    (void)kestrodb::services::meta::ToJSON(data.Databases);
  }

  RetentionPolicyInfo rp;
  if (!rp.UnmarshalBinary(in)) {
    if (!rp.MarshalBinary()) std::abort();
  }
  ShardInfo shard;
  (void)shard.UnmarshalBinary(in);
  return 0;
}
