// The console's administrators as a whole: the check that keeps at least
// one of them.
//
// Thread safety: operations use the given transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "models/tx.h"

namespace models {

// Whether some administrator stays once the users `leaving` are deleted or
// lose the flag. Read under the store lock "administrators", held until the
// transaction ends, from what is committed at that moment: two requests
// that each take away an administrator (two administrators demoting or
// deleting each other at once) take turns, and the second sees the first's
// change. Callers check it before their change and make the change in the
// same transaction.
base::Result<bool> AdministratorRemains(Tx& tx, const std::vector<std::int64_t>& leaving);

}  // namespace models
