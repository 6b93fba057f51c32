// The static-file handler of the asset archive's "assets" box: "/assets/x"
// serves the box's file "x" from memory (see web::FileServer).
//
// Thread safety: the handler may serve any number of threads at once.
#pragma once

#include "web/router.h"

namespace reverb {

web::HttpHandler AssetsHandler();

}  // namespace reverb
