// A page whose cluster call fails, through the built console and the
// simulated cluster: a browser gets a page in the console's layout that
// says what failed and leads back (the same path again for a read, the
// cluster's overview, the start page), with the status of the failure, and
// names the cluster whose menu the browser client draws around it; a JSON
// request keeps its JSON answer. A read that ran out of time is not said
// to be still under way on the cluster; a change is.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

// The texts as a page shows them (an apostrophe escaped).
const std::string kReadTimedOut = "The cluster did not answer in time; it may be down or too busy, so try again in a moment.";
const std::string kNoUsableAnswer =
    "The cluster could not be reached or gave no usable answer; the console&#x27;s log has the details.";

// Checks that `r` is the console's error page with `status`, `heading` and
// `said`, signed in as the administrator; `retry`: it offers the same
// address again.
void ExpectFailurePage(const Reply& r, long status, const std::string& heading, const std::string& said,
                       const std::string& overview, const std::string& retry) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << r.headers;
  EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>")) << r.body;
  // The console's frame: its header with the signed-in user and sign-out.
  EXPECT_NE(r.body.find("Signed in as ada@example.com"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"/logout\">Log out</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<h1 id=\"error-title\">" + heading + "</h1>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(said), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"" + overview + "\">Back to the cluster's overview</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"/\">Back to the start page</a>"), std::string::npos) << r.body;
  const std::string id = overview.substr(std::string("/clusters/").size(), overview.find("/overview") - 10);
  EXPECT_NE(r.body.find("<ul class=\"ways-back\" data-cluster=\"" + id + "\">"), std::string::npos) << r.body;
  if (retry.empty()) {
    EXPECT_EQ(r.body.find(">Try again<"), std::string::npos) << r.body;
  } else {
    EXPECT_NE(r.body.find("<a href=\"" + retry + "\">Try again</a>"), std::string::npos) << r.body;
  }
}

TEST(FailurePages, AClusterThatFailsAPageIsSaidSoInTheConsolesFrame) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  simcluster::Cluster& cluster = *s.cluster;
  const std::string id = Id(cluster);
  const std::string overview = "/clusters/" + id + "/overview";
  const std::string queries = "/clusters/" + id + "/queries";
  ASSERT_EQ(s.b->Get(queries).status, 200);

  // Paused: the queries screen (the control API, 10 s) and a role form (the
  // role API, 5 s) run out of time.
  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Hang();
  {
    SCOPED_TRACE("queries, paused");
    Reply page = s.b->Get(queries + "?from=menu");
    ExpectFailurePage(page, 504, "504 &mdash; No answer in time", kReadTimedOut, overview, queries);
    EXPECT_EQ(page.body.find("may still carry out"), std::string::npos) << page.body;
  }
  {
    // The form's first call reads the roles: nothing was sent.
    SCOPED_TRACE("role form, paused");
    ExpectFailurePage(s.b->PostForm("/clusters/" + id + "/roles/create", "roleName=writers"), 504,
                      "504 &mdash; No answer in time", kReadTimedOut, overview, "");
  }
  // Asked as JSON, the answer stays JSON.
  Reply as_json = s.b->Get(queries, "application/json");
  EXPECT_EQ(as_json.status, 504) << as_json.body;
  EXPECT_EQ(as_json.body, json({{"error", kReadTimedOut}}).dump());
  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Resume();
  EXPECT_EQ(s.b->Get(queries).status, 200);

  // Gone: its meta node refuses connections.
  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Stop();
  Reply gone = s.b->Get(queries);
  {
    SCOPED_TRACE("queries, gone");
    if (gone.status == 504) {
      ExpectFailurePage(gone, 504, "504 &mdash; No answer in time", kReadTimedOut, overview, queries);
    } else {
      ExpectFailurePage(gone, 500, "500 &mdash; Something went wrong", kNoUsableAnswer, overview, queries);
    }
  }
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
