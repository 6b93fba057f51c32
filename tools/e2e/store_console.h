// The console on one store of kEveryStore, connected to a simulated cluster
// of one meta node: the base of the end-to-end tests that run on every
// store.
//
// Thread safety: the test thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"

namespace e2e {

class OnEveryStore : public ::testing::TestWithParam<StoreChoice> {
 protected:
  // Starts the cluster, the store's own server (the test is skipped when
  // that server is not installed) and the console, with a browser on it.
  // Callers follow it with `if (IsSkipped()) return;`. The cluster's ID is
  // `cluster_id`, or a random one when 0.
  void StartConsole(std::uint64_t cluster_id = 0) {
    const StoreChoice& s = GetParam();
    cluster_ = StartCluster(1, cluster_id);
    ASSERT_TRUE(cluster_);
    Console::Options o = WithCluster(*cluster_);
    ASSERT_NO_FATAL_FAILURE(StartStore(s, server_, o));
    if (IsSkipped()) return;
    console_ = std::make_unique<Console>(o);
    ASSERT_TRUE(console_->Start());
    b_ = std::make_unique<Browser>(console_->url());
  }

  StoreServer server_;
  std::unique_ptr<simcluster::Cluster> cluster_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Browser> b_;
};

}  // namespace e2e
