/*
 * Turns meta data records into compact JSON text. Each record type has a builder that returns an
 * ordered JSON value, and builders of outer records call those of nested ones through ListJson,
 * from the database down to the shard owner. The ToJSON overloads choose a builder and hand its
 * result to Dump. Because ordered_json keeps insertion order, the order of the assignments in a
 * builder is the key order of the output.
 */
#include "kestrodb/services/meta/json.h"

#include <nlohmann/json.hpp>

namespace kestrodb::services::meta {

namespace {

using Json = nlohmann::ordered_json;

template <class T, class F>
Json ListJson(const List<T>& list, F each) {
  // nullptr becomes JSON null, which keeps an absent list apart from a present empty one.
  if (list.IsNull()) return nullptr;
  // Made an array up front, since a default Json is null and would print as null if the loop added
  // nothing.
  Json arr = Json::array();
  for (const T& item : list) arr.push_back(each(item));
  return arr;
}

Json OwnerJson(const ShardOwner& o) { return Json{{"NodeID", o.NodeID}}; }

Json ShardJson(const ShardInfo& s) {
  Json j;
  j["ID"] = s.ID;
  j["Owners"] = ListJson(s.Owners, OwnerJson);
  return j;
}

Json GroupJson(const ShardGroupInfo& g) {
  Json j;
  j["ID"] = g.ID;
  j["StartTime"] = g.StartTime.Format();
  j["EndTime"] = g.EndTime.Format();
  j["DeletedAt"] = g.DeletedAt.Format();
  j["Shards"] = ListJson(g.Shards, ShardJson);
  j["TruncatedAt"] = g.TruncatedAt.Format();
  return j;
}

Json SubscriptionJson(const SubscriptionInfo& s) {
  Json j;
  j["Name"] = s.Name;
  j["Mode"] = s.Mode;
  // Plain strings have no builder of their own, so a lambda wraps each one.
  j["Destinations"] = ListJson(s.Destinations, [](const std::string& d) { return Json(d); });
  return j;
}

Json PolicyJson(const RetentionPolicyInfo& rp) {
  Json j;
  j["Name"] = rp.Name;
  j["ReplicaN"] = rp.ReplicaN;
  j["Duration"] = rp.Duration;
  j["ShardGroupDuration"] = rp.ShardGroupDuration;
  j["ShardGroups"] = ListJson(rp.ShardGroups, GroupJson);
  j["Subscriptions"] = ListJson(rp.Subscriptions, SubscriptionJson);
  return j;
}

Json QueryJson(const ContinuousQueryInfo& cq) {
  Json j;
  j["Name"] = cq.Name;
  j["Query"] = cq.Query;
  return j;
}

Json DatabaseJson(const DatabaseInfo& db) {
  Json j;
  j["Name"] = db.Name;
  j["DefaultRetentionPolicy"] = db.DefaultRetentionPolicy;
  j["RetentionPolicies"] = ListJson(db.RetentionPolicies, PolicyJson);
  j["ContinuousQueries"] = ListJson(db.ContinuousQueries, QueryJson);
  return j;
}

// Names come from peers and may hold bytes that are not UTF-8; replace
// them rather than fail.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string ToJSON(const DatabaseInfo& db) { return Dump(DatabaseJson(db)); }
std::string ToJSON(const List<DatabaseInfo>& dbs) { return Dump(ListJson(dbs, DatabaseJson)); }
std::string ToJSON(const RetentionPolicyInfo& rp) { return Dump(PolicyJson(rp)); }
std::string ToJSON(const ShardGroupInfo& g) { return Dump(GroupJson(g)); }
std::string ToJSON(const ContinuousQueryInfo& cq) { return Dump(QueryJson(cq)); }
std::string ToJSON(const List<ContinuousQueryInfo>& cqs) {
  return Dump(ListJson(cqs, QueryJson));
}

}  // namespace kestrodb::services::meta
