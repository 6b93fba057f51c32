/*
 * Maps a shard-copy record to its own columns through a list built once on first use; the state
 * needs hand-written conversions because it is a number kept as text.
 */
#include "models/copy_shard_task.h"

namespace models {

const std::vector<Field<CopyShardTask>>& CopyShardTask::Fields() {
  static const std::vector<Field<CopyShardTask>> f = {
      Col("shard_id", &CopyShardTask::ShardID),
      Col("source", &CopyShardTask::Source),
      Col("dest", &CopyShardTask::Dest),
      Field<CopyShardTask>{"state", [](const CopyShardTask& t) { return Value(std::to_string(t.State)); },
                           [](CopyShardTask& t, const Cell& c) {
                             // A null or empty cell reads as state 0; text that does not parse
                             // returns the error and leaves State as it was.
                             if (!c || c->empty()) {
                               t.State = 0;
                               return base::Error();
                             }
                             auto v = CellInt(c);
                             if (!v) return v.error();
                             t.State = static_cast<int>(*v);
                             return base::Error();
                           }},
  };
  return f;
}

}  // namespace models
