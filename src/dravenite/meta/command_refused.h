// What a command that the meta service answered with an error unwraps to.
// The error's own text is the meta service's; this value only says that the
// meta service received the command and refused it, as opposed to not being
// reached or answering something unreadable.
//
// Thread safety: an immutable value, readable from any thread.
#pragma once

#include "base/error.h"

namespace dravenite::meta {

inline const base::Error ErrCommandRefused = base::Error::New("the meta service refused the command");

}  // namespace dravenite::meta
