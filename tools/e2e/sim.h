// The simulated cluster as the end-to-end tests start it, and the console
// options that point at it.
//
// Thread safety: plain functions for the test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "simcluster/cluster.h"

namespace e2e {

inline constexpr const char* kSecret = "e2e shared secret";

inline std::unique_ptr<simcluster::Cluster> StartCluster(int meta_nodes = 2) {
  simcluster::ClusterOptions o;
  o.secret = kSecret;
  o.meta_nodes = meta_nodes;
  auto c = simcluster::Cluster::Start(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

inline std::vector<std::string> MetaAddrs(simcluster::Cluster& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.meta_count(); ++i) out.push_back(c.meta(i).addr());
  return out;
}

// A console whose configuration names the cluster's meta nodes.
inline Console::Options WithCluster(simcluster::Cluster& c) {
  Console::Options o;
  o.meta = {MetaAddrs(c)};
  return o;
}

inline std::string Id(const simcluster::Cluster& c) { return std::to_string(c.id()); }

}  // namespace e2e
