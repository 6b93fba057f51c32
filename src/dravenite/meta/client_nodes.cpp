/*
 * Looks up nodes and shard owners in the cached snapshot, and sends node and ownership changes to
 * the meta nodes as commands. Creating or updating a node is a command followed by a lookup of its
 * address in the refreshed cache; the ID found there becomes the client's own through setNodeID.
 * JoinMetaServer stands apart: it posts JSON to the join endpoint in a loop of its own, and
 * neither waits for the cache nor sets the node ID.
 */
#include <chrono>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dravenite/meta/client.h"
#include "base/ascii.h"
#include "dravenite/meta/redirect.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/internal/meta.pb.h"

namespace dravenite::meta {
namespace {

namespace kmeta = kestrodb::services::meta;

const base::Error kErrNewMetaNodeNotFound = base::Error::New("new meta node not found");

// Returns the first match as a copy. The callers pass a list inside a temporary snapshot, which
// lives only until their return statement ends, so a reference or pointer to the node must not be
// handed out.
template <class Pred>
base::Result<NodeInfo> FindNode(const NodeInfos& nodes, Pred pred) {
  for (const auto& n : nodes) {
    if (pred(n)) return n;
  }
  return base::Fail(ErrNodeNotFound);
}

// Builds the four ownership commands. They carry the same two IDs in different extension types,
// which is why the setter is a generic lambda.
dinternal::Command Owner(dinternal::Command_Type type, std::uint64_t node_id, std::uint64_t shard_id) {
  dinternal::Command cmd;
  cmd.set_type(type);
  auto set = [&](auto* c) {
    c->set_id(shard_id);
    c->set_nodeid(node_id);
  };
  switch (type) {
    case dinternal::Command::AddShardOwnerCommand:
      set(cmd.MutableExtension(dinternal::AddShardOwnerCommand::command));
      break;
    case dinternal::Command::RemoveShardOwnerCommand:
      set(cmd.MutableExtension(dinternal::RemoveShardOwnerCommand::command));
      break;
    case dinternal::Command::RemovePendingShardOwnerCommand:
      set(cmd.MutableExtension(dinternal::RemovePendingShardOwnerCommand::command));
      break;
    // Types not listed above get the commit extension while cmd keeps the type passed in, so a
    // further ownership command needs a case of its own.
    default:
      set(cmd.MutableExtension(dinternal::CommitPendingShardOwnerCommand::command));
      break;
  }
  return cmd;
}

}  // namespace

// The pointer refers to the list but owns the whole snapshot, so the list stays valid and
// unchanged after a newer snapshot has replaced it.
std::shared_ptr<const NodeInfos> Client::DataNodes() const {
  auto snap = Snapshot();
  return std::shared_ptr<const NodeInfos>(snap, &snap->DataNodes);
}

std::shared_ptr<const NodeInfos> Client::MetaNodes() const {
  auto snap = Snapshot();
  return std::shared_ptr<const NodeInfos>(snap, &snap->MetaNodes);
}

base::Result<NodeInfo> Client::DataNode(std::uint64_t id) const {
  return FindNode(Snapshot()->DataNodes, [&](const NodeInfo& n) { return n.ID == id; });
}

base::Result<NodeInfo> Client::DataNodeByHTTPHost(std::string_view host) const {
  return FindNode(Snapshot()->DataNodes, [&](const NodeInfo& n) { return n.Host == host; });
}

base::Result<NodeInfo> Client::DataNodeByTCPHost(std::string_view host) const {
  return FindNode(Snapshot()->DataNodes, [&](const NodeInfo& n) { return n.TCPHost == host; });
}

// Matches the HTTP address, and turns the not-found error of FindNode into an empty optional.
std::optional<NodeInfo> Client::MetaNodeByAddr(std::string_view host) const {
  auto n = FindNode(Snapshot()->MetaNodes, [&](const NodeInfo& n) { return n.Host == host; });
  if (!n) return std::nullopt;
  return *n;
}

base::Result<NodeInfo> Client::CreateDataNode(std::string_view tcp_addr) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateDataNodeCommand);
  cmd.MutableExtension(dinternal::CreateDataNodeCommand::command)->set_tcpaddr(std::string(tcp_addr));
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  // The command yields only an index, so the new node's ID has to be found through its address. If
  // the node is gone again by now, the not-found error is returned and the client's own ID stays
  // as it was.
  auto n = DataNodeByTCPHost(tcp_addr);
  if (n) setNodeID(n->ID);
  return n;
}

base::Result<NodeInfo> Client::UpdateDataNode(std::uint64_t id, std::string_view tcp_addr) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::UpdateDataNodeCommand);
  auto* c = cmd.MutableExtension(dinternal::UpdateDataNodeCommand::command);
  c->set_id(id);
  c->set_tcpaddr(std::string(tcp_addr));
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  // Searched by the new address, which the cache holds once the command has been carried out.
  auto n = DataNodeByTCPHost(tcp_addr);
  if (n) setNodeID(n->ID);
  return n;
}

base::Result<NodeInfo> Client::CreateMetaNode(std::string_view http_addr, std::string_view tcp_addr) {
  // One generator per thread, seeded on the thread's first call, so concurrent calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateMetaNodeCommand);
  auto* c = cmd.MutableExtension(dinternal::CreateMetaNodeCommand::command);
  c->set_httpaddr(std::string(http_addr));
  c->set_tcpaddr(std::string(tcp_addr));
  // The shift clears the top bit, so the value also fits a signed 64-bit integer: all ones become
  // 2^63 - 1.
  c->set_rand(rng() >> 1);
  if (auto err = retryUntilExec(cmd)) return base::Fail(err);
  auto n = MetaNodeByAddr(http_addr);
  if (!n) return base::Fail(kErrNewMetaNodeNotFound);
  setNodeID(n->ID);
  return *n;
}

base::Error Client::DeleteDataNode(std::uint64_t id) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DeleteDataNodeCommand);
  cmd.MutableExtension(dinternal::DeleteDataNodeCommand::command)->set_id(id);
  return retryUntilExec(cmd);
}

base::Error Client::DeleteMetaNode(std::uint64_t id) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::DeleteMetaNodeCommand);
  cmd.MutableExtension(dinternal::DeleteMetaNodeCommand::command)->set_id(id);
  return retryUntilExec(cmd);
}

// Offers this node to the known meta servers, one after the other, until one answers 200. The
// addresses sent also serve as defaults for the node returned.
base::Result<kmeta::NodeInfo> Client::JoinMetaServer(std::string_view http_addr, std::string_view tcp_addr) {
  nlohmann::ordered_json body;
  body["ID"] = 0;
  body["Host"] = std::string(http_addr);
  body["TCPHost"] = std::string(tcp_addr);
  std::string text;
  // dump throws on text that is not valid UTF-8, so a bad address is reported here before any
  // server is asked.
  try {
    text = body.dump();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("json: {}", e.what()));
  }
  // Asked until a node admits it, the client closes or the call's deadline
  // passes (every exchange and pause ends by then).
  const auto deadline = callDeadline();
  std::optional<http::client::CallDeadline> bounded;
  if (deadline) bounded.emplace(*deadline);
  // Servers tried in this round. With two servers the order is 0, 1, pause, 0: the pause comes
  // only after a full round, not after each failure.
  std::size_t i = 0;
  std::string redirect;
  for (;;) {
    const auto closing = closingSignal();
    // Tested on every turn, because failures and redirects go straight on to the next exchange.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return base::Fail(ErrCommandTimeout());
    std::string target;
    if (!redirect.empty()) {
      target = std::move(redirect);
      redirect.clear();
    } else {
      const auto servers = MetaServers();
      if (servers.empty()) return base::Fail(ErrServiceUnavailable);
      if (i >= servers.size()) {
        // Without a way out a closed client would keep knocking for ever.
        if (pauseUntil(closing, deadline)) return base::Fail(ErrServiceUnavailable);
        i = 0;
      }
      target = url(servers[i]) + "/join";
    }
    http::client::Request req;
    req.method = "POST";
    req.url = target;
    req.content_type = "application/json";
    req.body = text;
    req.max_reply_bytes = options_.max_reply_bytes;
    auto reply = http::client::Send(req);
    if (!reply) {
      ++i;
      continue;
    }
    if (reply->status == 307) {
      auto next = RedirectTarget(target, reply->location);
      if (next) {
        // The index stays put while a redirect is followed. If server 0 redirects and the node it
        // named fails, server 1 is next.
        redirect = std::move(*next);
      } else {
        ++i;  // refused: an ordinary failure
      }
      continue;
    }
    if (reply->status != 200) {
      ++i;
      continue;
    }
    // Starts from what was sent, so a field that is absent or null in the reply keeps that value;
    // without an ID in the reply it stays 0.
    kmeta::NodeInfo node{.ID = 0, .Host = std::string(http_addr), .TCPHost = std::string(tcp_addr)};
    try {
      auto j = nlohmann::json::parse(reply->body);
      // An unreadable answer with status 200 ends the call; the remaining servers are not asked.
      if (!j.is_object())
        return base::Fail(UnreadableReply("json: cannot unmarshal node: not an object"));
      for (auto& [key, value] : j.items()) {
        // Keys match in any letter case. The parsed object is sorted by key with capitals first,
        // so if both "ID" and "id" are present, "id" is applied last and wins.
        const std::string k = base::ToLowerAscii(key);
        if (value.is_null()) continue;
        // A value of the wrong type, such as a string for the ID, throws and ends in the catch
        // below.
        if (k == "id") node.ID = value.get<std::uint64_t>();
        else if (k == "host") node.Host = value.get<std::string>();
        else if (k == "tcphost") node.TCPHost = value.get<std::string>();
      }
    } catch (const std::exception& e) {
      return base::Fail(UnreadableReply(fmt::format("json: {}", e.what())));
    }
    return node;
  }
}

// Lists nodes in snapshot order. The result is empty both for an unknown shard and for one with
// nothing pending.
std::vector<std::uint64_t> Client::ShardPendingOwners(std::uint64_t shard_id) const {
  std::vector<std::uint64_t> out;
  auto snap = Snapshot();
  for (const auto& n : snap->DataNodes)
    for (auto id : n.PendingShardOwners)
      if (id == shard_id) out.push_back(n.ID);
  return out;
}

// Node first, then shard, here and in the three methods below. Both are plain 64-bit integers, so
// the compiler accepts them swapped.
base::Error Client::AddShardOwner(std::uint64_t node_id, std::uint64_t shard_id) {
  return retryUntilExec(Owner(dinternal::Command::AddShardOwnerCommand, node_id, shard_id));
}

base::Error Client::RemoveShardOwner(std::uint64_t node_id, std::uint64_t shard_id) {
  return retryUntilExec(Owner(dinternal::Command::RemoveShardOwnerCommand, node_id, shard_id));
}

base::Error Client::RemovePendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id) {
  return retryUntilExec(Owner(dinternal::Command::RemovePendingShardOwnerCommand, node_id, shard_id));
}

base::Error Client::CommitPendingShardOwner(std::uint64_t node_id, std::uint64_t shard_id) {
  return retryUntilExec(Owner(dinternal::Command::CommitPendingShardOwnerCommand, node_id, shard_id));
}

// Copies the group and the names of its database and policy, so the result does not depend on the
// snapshot.
Client::ShardOwnerInfo Client::ShardOwner(std::uint64_t shard_id) const {
  auto snap = Snapshot();
  for (const auto& db : snap->Databases)
    for (const auto& rp : db.RetentionPolicies)
      for (const auto& g : rp.ShardGroups) {
        // Shards of a deleted group count as not found.
        if (g.Deleted()) continue;
        for (const auto& sh : g.Shards)
          if (sh.ID == shard_id) return {db.Name, rp.Name, g};
      }
  // No live group holds the shard: the names are empty, and that is how a caller can tell.
  return {};
}

}  // namespace dravenite::meta
