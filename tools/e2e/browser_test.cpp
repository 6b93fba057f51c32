// The browser client in a real browser: headless Chromium, driven by the
// walk in browser/walk.mjs, against the built console and the simulated
// cluster. The screenshots stay in the build folder
// (tools/e2e/screenshots) as the run's artifacts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

const fs::path kNode = "/usr/bin/node";
const fs::path kChromium = "/usr/bin/chromium";
const fs::path kWalk = fs::path(KQ_SOURCE_ROOT) / "tools" / "e2e" / "browser" / "walk.mjs";
const fs::path kPlaywright = fs::path(KQ_SOURCE_ROOT) / "node_modules" / "playwright-core";

TEST(Browser, WalkThroughTheConsole) {
  // scripts/install-deps.sh (run by scripts/test.sh) installs all three.
  for (const fs::path& p : {kNode, kChromium, kPlaywright}) {
    ASSERT_TRUE(fs::exists(p)) << p << " is missing: run scripts/install-deps.sh";
  }
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());

  // The walk starts once the console has connected the cluster, as a person
  // would find it after the cluster came up.
  Browser b(console.url());
  Reply listed;
  ASSERT_TRUE(Eventually([&] {
    listed = b.Get("/api/int/v1/clusters", "application/json");
    auto j = nlohmann::json::parse(listed.body, nullptr, false);
    return listed.status == 200 && j.is_array() && !j.empty() && j[0]["cluster_users"].is_array();
  })) << listed.status << " " << listed.body;

  const fs::path shots = fs::path(KQ_BINARY_ROOT) / "tools" / "e2e" / "screenshots";
  fs::remove_all(shots);
  Process walk(kNode, {kWalk.string()}, console.dir(),
               {{"KQ_CONSOLE_URL", console.url()},
                {"KQ_CLUSTER_ID", Id(*cluster)},
                {"KQ_SCREENSHOTS", shots.string()},
                {"KQ_CHROMIUM", kChromium.string()},
                {"HOME", console.dir().string()}},
               console.dir(), "walk");
  ASSERT_TRUE(walk.started());
  EXPECT_EQ(walk.Wait(), 0) << walk.Out() << walk.Err() << "\nconsole log:\n" << console.Log();
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
