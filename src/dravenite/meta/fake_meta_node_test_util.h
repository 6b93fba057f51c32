// A meta node of our own on loopback for tests that run a real cluster meta
// client: snapshots at "/" and database commands at "/execute", any endpoint
// replaceable.
//
// Thread safety: the server thread and the test thread may use it at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/wait_test_util.h"
#include "dravenite/meta/data.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/data.h"
#include "web/server.h"

namespace dravenite::meta::fakenode {

namespace kmeta = kestrodb::services::meta;

// A meta node of our own on loopback: serves the current snapshot at "/"
// (holding a poll whose index is current until the snapshot changes or
// `hold` passes), applies database commands posted to "/execute", and lets
// a test replace any endpoint.
class FakeMetaNode {
 public:
  using Handler = std::function<void(web::Request&, web::ResponseWriter&)>;

  FakeMetaNode() : server_([this](web::Request& r, web::ResponseWriter& w) { Serve(r, w); }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeMetaNode() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.Shutdown();
    thread_.join();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  void SetSnapshot(const Data& d) {
    {
      std::lock_guard lock(mu_);
      data_ = d;
      ++version_;
    }
    cv_.notify_all();
  }
  Data snapshot() {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Replaces the handler of one path ("/", "/execute", "/user", ...).
  void On(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string last_body(const std::string& path) {
    std::lock_guard lock(mu_);
    return bodies_[path];
  }
  // When each poll arrived (a snapshot request for what comes after an
  // index: not a client's first read, which asks from index 0), oldest
  // first. Stamped before the handler runs, so before the poll is answered.
  std::vector<std::chrono::steady_clock::time_point> polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

  std::chrono::milliseconds hold = std::chrono::milliseconds(3000);

 private:
  void Serve(web::Request& r, web::ResponseWriter& w) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      ++hits_[r.path];
      bodies_[r.path] = r.body;
      if (r.path == "/" && IndexAsked(r) != 0) polls_.push_back(std::chrono::steady_clock::now());
      if (auto it = handlers_.find(r.path); it != handlers_.end()) h = it->second;
    }
    if (h) return h(r, w);
    if (r.path == "/") return ServeSnapshot(r, w);
    if (r.path == "/execute") return Execute(r, w);
    w.WriteHeader(404);
  }

  static std::uint64_t IndexAsked(const web::Request& r) {
    const auto pos = r.raw_query.find("index=");
    return pos == std::string::npos ? 0 : std::stoull(r.raw_query.substr(pos + 6));
  }

  void ServeSnapshot(web::Request& r, web::ResponseWriter& w) {
    const std::uint64_t want = IndexAsked(r);
    std::unique_lock lock(mu_);
    const std::uint64_t seen = version_;
    if (want != 0 && want >= data_.Index && served_ == version_)
      cv_.wait_for(lock, hold, [&] { return stopping_ || version_ != seen; });
    served_ = version_;
    auto bytes = data_.MarshalBinary();
    lock.unlock();
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(*bytes);
  }

  void Execute(web::Request& r, web::ResponseWriter& w) {
    dinternal::Command cmd;
    dinternal::Response resp;
    resp.set_ok(true);
    if (!cmd.ParseFromString(r.body)) {
      resp.set_ok(false);
      resp.set_error("bad command");
    } else {
      std::lock_guard lock(mu_);
      Data next = data_;
      base::Error err;
      if (cmd.HasExtension(dinternal::CreateDatabaseCommand::command)) {
        const auto& c = cmd.GetExtension(dinternal::CreateDatabaseCommand::command);
        if (next.Database(c.name()) == nullptr) err = next.CreateDatabase(c.name());
        if (!err && c.has_retentionpolicy()) {
          kmeta::RetentionPolicyInfo rp;
          err = rp.UnmarshalBinary(c.retentionpolicy());
          if (!err) err = next.CreateRetentionPolicy(c.name(), &rp);
          if (!err) err = next.SetDefaultRetentionPolicy(c.name(), rp.Name);
        }
      } else if (cmd.HasExtension(dinternal::CreateDataNodeCommand::command)) {
        const auto& tcp = cmd.GetExtension(dinternal::CreateDataNodeCommand::command).tcpaddr();
        if (tcp != "ghost:1") err = next.CreateDataNode(tcp);  // "ghost:1" is accepted but not kept
      } else if (cmd.HasExtension(dinternal::DropDatabaseCommand::command)) {
        err = next.DropDatabase(cmd.GetExtension(dinternal::DropDatabaseCommand::command).name());
      } else if (cmd.HasExtension(dinternal::SetDataCommand::command)) {
        err = next.UnmarshalBinary(cmd.GetExtension(dinternal::SetDataCommand::command).data());
      }
      if (err) {
        resp.set_ok(false);
        resp.set_error(err.Text());
      } else {
        next.Index = data_.Index + 1;
        data_ = next;
        ++version_;
        resp.set_index(data_.Index);
      }
    }
    cv_.notify_all();
    w.Write(resp.SerializePartialAsString());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Data data_;
  std::uint64_t version_ = 0;
  std::uint64_t served_ = ~std::uint64_t{0};  // version last sent
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::chrono::steady_clock::time_point> polls_;
  web::Server server_;
  std::thread thread_;
};

// Whether the five polls from `from` on show pauses that grow from `first`:
// after poll j of them (from 1) the client waits at least `first` doubled
// j-1 times (at most `most`), counted from when it began poll j, which it
// began only once poll j-1 was answered; so poll j+1 arrives more than that
// pause after poll j-1 did, however late any poll was stamped.
inline bool PausesGrowFrom(const std::vector<std::chrono::steady_clock::time_point>& polls, std::size_t from,
                           base::Duration first, base::Duration most) {
  if (from + 5 > polls.size()) return false;
  base::Duration pause = first;  // after poll 1 of the five
  for (std::size_t j = 2; j < 5; ++j) {
    pause = std::min(2 * pause, most);
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(polls[from + j] - polls[from + j - 2]).count() <= pause)
      return false;
  }
  return true;
}

// Expects the polls of a client whose every poll brings nothing new at once
// (the node's polls()) to be paced. The pause after a poll doubles while
// the polls go on bringing nothing; a poll whose exchange took `first` or
// longer counts as held by the node, and the pauses start again from
// `first`. On a loaded machine any exchange may take that long, and the
// node cannot tell from its side how long the client waited for an answer,
// so: every poll starts at least `first` after the one before (poll k+1
// arrives more than `first` after poll k-1), and five polls in a row show
// the doubling (waited for: a slow exchange on the way only starts the
// pauses again).
inline void ExpectPacedPolls(FakeMetaNode& node, base::Duration first, base::Duration most) {
  std::vector<std::chrono::steady_clock::time_point> polls;
  const bool grew = base::testing::Eventually([&] {
    polls = node.polls();
    for (std::size_t from = 0; from + 5 <= polls.size(); ++from)
      if (PausesGrowFrom(polls, from, first, most)) return true;
    return false;
  });
  std::string gaps;
  for (std::size_t k = 1; k < polls.size(); ++k)
    gaps += " " + base::FormatDuration(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(polls[k] - polls[k - 1]).count());
  EXPECT_TRUE(grew) << "no five polls in a row with pauses of " << base::FormatDuration(first)
                    << " doubling; the gaps between the polls:" << gaps;
  for (std::size_t k = 2; k < polls.size(); ++k) {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(polls[k] - polls[k - 2]).count();
    EXPECT_GT(span, first) << "poll " << k + 1 << " came " << base::FormatDuration(span) << " after poll " << k - 1;
  }
}

// Expects polls (FakeMetaNode::polls) whose starts the client kept at
// least `spacing` apart: poll i+1 began only once poll i was answered, so
// poll j arrived at least (j - i - 1) * spacing after poll i did, however
// slow each exchange was. A bound from below only; the first pair that
// breaks it is reported.
inline void ExpectSpacedPolls(const std::vector<std::chrono::steady_clock::time_point>& polls, base::Duration spacing) {
  for (std::size_t i = 0; i < polls.size(); ++i) {
    for (std::size_t j = i + 2; j < polls.size(); ++j) {
      const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(polls[j] - polls[i]).count();
      const base::Duration least = static_cast<base::Duration>(j - i - 1) * spacing;
      if (span < least) {
        ADD_FAILURE() << "poll " << j + 1 << " came " << base::FormatDuration(span) << " after poll " << i + 1
                      << ", while each is to begin at least " << base::FormatDuration(spacing)
                      << " after the one before";
        return;
      }
    }
  }
}

}  // namespace dravenite::meta::fakenode
