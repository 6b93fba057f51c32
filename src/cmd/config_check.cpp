#include "cmd/cmd.h"

namespace cmd {

// The configuration loader is not part of this build yet; migrate and server
// report that they are unavailable instead.
void ConfigCheck(const Args&) {}

}  // namespace cmd
