// The simulated cluster as the end-to-end tests start it, and the console
// options that point at it.
//
// Thread safety: plain functions for the test thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "simcluster/cluster.h"

namespace e2e {

inline constexpr const char* kSecret = "e2e shared secret";

// `cluster_id` 0 lets the cluster choose a random one.
inline std::unique_ptr<simcluster::Cluster> StartCluster(int meta_nodes = 2, std::uint64_t cluster_id = 0) {
  simcluster::ClusterOptions o;
  o.secret = kSecret;
  o.meta_nodes = meta_nodes;
  o.cluster_id = cluster_id;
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

// The first cluster user, made through the setup API once the console has
// connected the cluster in the background.
inline void SetupClusterUser(Browser& b, const std::string& cluster_id) {
  Reply last;
  const std::string body =
      nlohmann::json{{"cluster_id", cluster_id}, {"username", "root"}, {"password", "root pass"}}.dump();
  ASSERT_TRUE(Eventually([&] {
    last = b.PostJSON("/api/v1/setup/cluster_user", body);
    return last.status != 500 || last.body.find("Cluster Not Found") == std::string::npos;
  })) << last.body;
  ASSERT_EQ(last.status, 201) << last.body;
  // The console stores a configured cluster's row just after connecting it;
  // links may name the cluster once the list (read from those rows) shows
  // it, as a person choosing it on the set-up screen finds it there.
  ASSERT_TRUE(Eventually([&] {
    last = b.Get("/api/int/v1/clusters");
    return last.status == 200 && last.body.find("\"" + cluster_id + "\"") != std::string::npos;
  })) << last.body;
}
inline void SetupClusterUser(Browser& b, const simcluster::Cluster& c) { SetupClusterUser(b, Id(c)); }

// The first administrator, linked to the cluster user "root" of the cluster
// (no link without a cluster ID).
inline nlohmann::json AdminBody(const std::string& cluster_id) {
  using nlohmann::json;
  json links = json::array();
  if (!cluster_id.empty()) links.push_back(json{{"cluster_id", cluster_id}, {"cluster_user", "root"}});
  return json{{"first_name", "Ada"},         {"last_name", "Lovelace"},
              {"email", "ada@example.com"},  {"password", "correct horse 1"},
              {"confirmation", "correct horse 1"}, {"cluster_links", links}};
}

// The administrator's sign-in form.
inline constexpr const char* kSignIn = "email=ada%40example.com&password=correct+horse+1";

// Setup through the setup API, then the administrator's sign-in.
inline void SetUpAndSignIn(Browser& b, const std::string& cluster_id) {
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, cluster_id));
  Reply made = b.PostJSON("/api/v1/setup/admin", AdminBody(cluster_id).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  Reply in = b.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302) << in.body;
}
inline void SetUpAndSignIn(Browser& b, const simcluster::Cluster& c) { SetUpAndSignIn(b, Id(c)); }

// The administrator made without a cluster and signed in through `b`, who
// then invites Bob (bob@example.com, password "bob-pass-1"): the
// invitation's nonce in `nonce`.
inline void AdminInvitesBob(Browser& b, std::string& nonce) {
  ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
  ASSERT_EQ(b.PostForm("/auth", kSignIn).status, 302);
  const Reply invited = b.PostJSON(
      "/api/int/v1/users",
      R"({"first_name":"Bob","last_name":"Lee","email":"bob@example.com","password":"bob-pass-1"})");
  ASSERT_EQ(invited.status, 201) << invited.body;
  nonce = nlohmann::json::parse(invited.body).value("invite_nonce", "");
  ASSERT_GE(nonce.size(), 16u) << invited.body;
}

// A cluster, a console configured with it, and its administrator signed in
// through the browser `b`.
struct SignedIn {
  std::unique_ptr<simcluster::Cluster> cluster = StartCluster(1);
  std::unique_ptr<Console> console;
  std::unique_ptr<Browser> b;

  // `extra_toml` is added to the console's configuration file.
  void Start(const std::string& extra_toml = {}) {
    ASSERT_TRUE(cluster);
    Console::Options o = WithCluster(*cluster);
    o.extra_toml = extra_toml;
    console = std::make_unique<Console>(o);
    ASSERT_TRUE(console->Start());
    b = std::make_unique<Browser>(console->url());
    ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*b, *cluster));
  }
};

// `s` escaped for a query string.
inline std::string Escape(const std::string& s) {
  CURL* h = curl_easy_init();
  char* e = curl_easy_escape(h, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace e2e
