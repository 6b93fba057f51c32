// The platform's text for an errno value in the lower-case form that system
// call errors take in this program's messages ("no such file or directory").
//
// Thread safety: callable from any thread.
#pragma once

#include <string>

namespace base {

std::string ErrnoText(int errnum);

}  // namespace base
