// The process's limit on open descriptors, as the HTTP server sizes its
// connections by it.
//
// Thread safety: RaiseDescriptorLimit changes the process's limit; the
// server calls it once as it starts serving. ConnectionCap is a pure
// function.
#pragma once

#include <cstddef>

namespace web {

// Raises the soft limit on open descriptors to the hard one (or to the
// kernel's own ceiling when the hard one is unlimited) and returns the
// limit now in force.
std::size_t RaiseDescriptorLimit();

// The most connections a server keeps open when the process may open
// `descriptors` descriptors: the rest is left to the store, the clusters and
// files.
std::size_t ConnectionCap(std::size_t descriptors);

}  // namespace web
