#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "cmd/cmd.h"
#include "config/configuration.h"
#include "reverb/sess/store.h"
#include "web/headers.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;

TEST(ServerOptionsTest, DefaultsOverridesAndRouteLimits) {
  auto d = serverOptions({});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->max_threads, 1024);
  EXPECT_EQ(d->spare_thread_idle, 30 * base::kSecond);
  EXPECT_EQ(d->thread_start_wait, 5 * base::kMillisecond);
  EXPECT_EQ(d->max_connections_per_address, 256u);
  EXPECT_EQ(d->max_handlers_per_address, 16u);
  EXPECT_EQ(d->max_buffered_body_bytes, std::size_t{128} << 20);
  EXPECT_EQ(d->max_body_bytes_per_address, std::size_t{32} << 20);
  EXPECT_EQ(d->max_unsigned_body_bytes, std::size_t{64} << 20);
  EXPECT_TRUE(d->signed_in);
  EXPECT_EQ(d->max_connections, 0u);
  EXPECT_EQ(d->header_timeout, 10 * base::kSecond);
  EXPECT_EQ(d->slow_header_grace, base::kSecond);
  EXPECT_EQ(d->read_timeout, 30 * base::kSecond);
  EXPECT_EQ(d->slow_body_grace, base::kSecond);
  EXPECT_EQ(d->min_body_rate, 1024u);
  EXPECT_EQ(d->max_header_bytes, std::size_t{1} << 20);
  EXPECT_EQ(d->free_header_bytes, std::size_t{16} << 10);
  EXPECT_EQ(d->max_body_bytes, std::size_t{25} << 20);
  ASSERT_TRUE(d->body_limit);
  EXPECT_EQ(d->body_limit("POST", "/auth"), std::size_t{16} << 10);
  EXPECT_EQ(d->body_limit("POST", "/api/int/v1/explorers"), std::size_t{1} << 20);
  EXPECT_EQ(d->body_limit("POST", "/clusters/3/proxy"), std::size_t{25} << 20);

  auto toml = config::DecodeConfiguration(
      "[http]\nmax-threads = 64\nspare-thread-idle = \"2m\"\nthread-start-wait = \"20ms\"\nmax-connections-per-address = 9\n"
      "max-buffered-body-bytes = 5000\nform-body-limit = 100\njson-body-limit = 200\nproxy-body-limit = 300\n"
      "max-body-bytes-per-address = 400\nmax-unsigned-body-bytes = 500\nmax-connections = 16\n"
      "header-timeout = \"1s\"\nslow-header-grace = \"20ms\"\nread-timeout = \"3m\"\nslow-body-grace = \"30ms\"\n"
      "min-body-rate = 4000\nmax-header-bytes = 8192\nfree-header-bytes = 2048\nmax-handlers-per-address = 3\n");
  ASSERT_TRUE(toml) << toml.error().Text();
  auto o = serverOptions(toml->HTTP);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->max_threads, 64);
  EXPECT_EQ(o->spare_thread_idle, 2 * base::kMinute);
  EXPECT_EQ(o->thread_start_wait, 20 * base::kMillisecond);
  EXPECT_EQ(o->max_connections_per_address, 9u);
  EXPECT_EQ(o->max_handlers_per_address, 3u);
  EXPECT_EQ(o->max_buffered_body_bytes, 5000u);
  EXPECT_EQ(o->max_body_bytes_per_address, 400u);
  EXPECT_EQ(o->max_unsigned_body_bytes, 500u);
  EXPECT_EQ(o->max_connections, 16u);
  EXPECT_EQ(o->header_timeout, base::kSecond);
  EXPECT_EQ(o->slow_header_grace, 20 * base::kMillisecond);
  EXPECT_EQ(o->read_timeout, 3 * base::kMinute);
  EXPECT_EQ(o->slow_body_grace, 30 * base::kMillisecond);
  EXPECT_EQ(o->min_body_rate, 4000u);
  EXPECT_EQ(o->max_header_bytes, 8192u);
  EXPECT_EQ(o->free_header_bytes, 2048u);
  EXPECT_EQ(o->max_body_bytes, 300u);
  EXPECT_EQ(o->body_limit("POST", "/auth/reset"), 100u);
  EXPECT_EQ(o->body_limit("PUT", "/api/int/v1/me"), 200u);
  EXPECT_EQ(o->body_limit("POST", "/clusters/3/proxy"), 300u);
}

TEST(ServerOptionsTest, BadValuesNameTheirKey) {
  struct Case {
    config::HTTPConfig http;
    std::string key;
  } cases[] = {
      {{.MaxThreads = -1}, "max-threads"},
      {{.SpareThreadIdle = "soon"}, "spare-thread-idle"},
      {{.SpareThreadIdle = "-5s"}, "spare-thread-idle"},
      {{.ThreadStartWait = "0s"}, "thread-start-wait"},
      {{.MaxConnectionsPerAddress = -2}, "max-connections-per-address"},
      {{.MaxBufferedBodyBytes = -1}, "max-buffered-body-bytes"},
      {{.FormBodyLimit = -1}, "form-body-limit"},
      {{.MaxBodyBytesPerAddress = -1}, "max-body-bytes-per-address"},
      {{.MaxConnections = -1}, "max-connections"},
      {{.HeaderTimeout = "0s"}, "header-timeout"},
      {{.SlowHeaderGrace = "soon"}, "slow-header-grace"},
      {{.ReadTimeout = "-1s"}, "read-timeout"},
      {{.SlowBodyGrace = "0s"}, "slow-body-grace"},
      {{.MinBodyRate = -1}, "min-body-rate"},
      {{.MaxHeaderBytes = -1}, "max-header-bytes"},
      {{.FreeHeaderBytes = -1}, "free-header-bytes"},
      {{.MaxHandlersPerAddress = -1}, "max-handlers-per-address"},
  };
  for (const auto& c : cases) {
    auto o = serverOptions(c.http);
    ASSERT_FALSE(o) << c.key;
    EXPECT_THAT(o.error().Text(), HasSubstr("[http] " + c.key)) << c.key;
  }
}

TEST(ServerOptionsTest, LogBounds) {
  auto d = logBounds({});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->value_bytes, 2048u);
  EXPECT_EQ(d->line_bytes, 8192u);
  auto toml = config::DecodeConfiguration("[http]\nlog-value-bytes = 100\nlog-line-bytes = 300\n");
  ASSERT_TRUE(toml) << toml.error().Text();
  auto o = logBounds(toml->HTTP);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->value_bytes, 100u);
  EXPECT_EQ(o->line_bytes, 300u);
  struct Case {
    config::HTTPConfig http;
    std::string key;
  } cases[] = {
      {{.LogValueBytes = 63}, "log-value-bytes"},
      {{.LogValueBytes = -1}, "log-value-bytes"},
      {{.LogLineBytes = 255}, "log-line-bytes"},
      {{.LogLineBytes = (1 << 20) + 1}, "log-line-bytes"},
      {{.LogValueBytes = 4096, .LogLineBytes = 1024}, "log-value-bytes"},
      {{.LogValueBytes = 10000}, "log-value-bytes"},
  };
  for (const auto& c : cases) {
    auto b = logBounds(c.http);
    ASSERT_FALSE(b) << c.key;
    EXPECT_THAT(b.error().Text(), HasSubstr("[http] " + c.key)) << c.key;
  }
}

TEST(ServerOptionsTest, MemoryReturner) {
  auto d = memoryReturnerOptions({});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->interval, 5 * base::kSecond);
  EXPECT_EQ(d->threshold, std::size_t{16} << 20);
  auto toml = config::DecodeConfiguration("[http]\nmemory-return-interval = \"250ms\"\nmemory-return-threshold = 4096\n");
  ASSERT_TRUE(toml) << toml.error().Text();
  auto o = memoryReturnerOptions(toml->HTTP);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->interval, 250 * base::kMillisecond);
  EXPECT_EQ(o->threshold, 4096u);
  struct Case {
    config::HTTPConfig http;
    std::string key;
  } cases[] = {
      {{.MemoryReturnInterval = "soon"}, "memory-return-interval"},
      {{.MemoryReturnInterval = "0s"}, "memory-return-interval"},
      {{.MemoryReturnInterval = "-5s"}, "memory-return-interval"},
      {{.MemoryReturnThreshold = -1}, "memory-return-threshold"},
  };
  for (const auto& c : cases) {
    auto b = memoryReturnerOptions(c.http);
    ASSERT_FALSE(b) << c.key;
    EXPECT_THAT(b.error().Text(), HasSubstr("[http] " + c.key)) << c.key;
  }
}

TEST(ServerOptionsTest, SignedInIsASignedSessionWithAUser) {
  auto o = serverOptions({});
  ASSERT_TRUE(o) << o.error().Text();
  const auto& store = reverb::sess::Store();
  const std::string name(reverb::sess::SessionName);
  auto with_user = store.Encode(name, {{"user_id", std::int64_t{7}}}, std::time(nullptr));
  auto without = store.Encode(name, {{"active_cluster", std::string("1")}}, std::time(nullptr));
  ASSERT_TRUE(with_user && without);
  struct Case {
    std::string cookie;
    bool signed_in;
  } cases[] = {
      {"a=b; " + name + "=" + *with_user, true},
      {name + "=" + *without, false},
      {name + "=" + *with_user + "x", false},  // the signature no longer matches
      {"a=b", false},
  };
  for (const auto& c : cases) {
    web::Headers h;
    h.Add("Cookie", c.cookie);
    EXPECT_EQ(o->signed_in(h), c.signed_in) << c.cookie;
  }
}

}  // namespace
}  // namespace cmd
