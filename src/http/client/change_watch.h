// ChangeWatch: whether a change may have reached a peer while a piece of work
// ran on the calling thread.
//
// An exchange whose method is not GET or HEAD may ask its peer to change
// something. Send counts it once any of its request was handed to the
// connection: from then on the peer may have received it and may carry it
// out, whether or not it answers. One that failed before (its time limit
// passed before it was sent, its connection was never made) is not counted.
// A ChangeWatch made before the work and asked after it tells whether such
// an exchange was sent meanwhile, so that a failure can be said as that of
// a request that perhaps changed something, or of one that changed nothing.
//
// Thread safety: the count is the calling thread's own; a ChangeWatch sees
// only the exchanges sent on the thread that made it.
#pragma once

#include <cstdint>
#include <string_view>

namespace http::client {

class ChangeWatch {
 public:
  ChangeWatch();

  // Whether an exchange that may carry a change was sent on this thread
  // since the watch was made.
  bool Seen() const;

 private:
  std::uint64_t start_;
};

// Counts an exchange that may carry a change as sent on the calling thread
// (called by Send).
void CountChangeSent();

// Whether an exchange with `method` may ask its peer to change something:
// every method but GET and HEAD.
bool MayChange(std::string_view method);

}  // namespace http::client
