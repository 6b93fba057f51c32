// JSON form of the meta data records, as the console's internal API writes
// lists of databases and of continuous queries.
//
// Each record is an object whose keys are its field names in declaration
// order ("Name", "DefaultRetentionPolicy", "RetentionPolicies",
// "ContinuousQueries", ...). Integers and durations are numbers (durations in
// nanoseconds), times are RFC 3339 texts in UTC (the unset time as
// "0001-01-01T00:00:00Z"), an absent list is null and a present one an array.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "kestrodb/services/meta/data.h"

namespace kestrodb::services::meta {

std::string ToJSON(const DatabaseInfo& db);
std::string ToJSON(const List<DatabaseInfo>& dbs);
std::string ToJSON(const RetentionPolicyInfo& rp);
std::string ToJSON(const ShardGroupInfo& g);
std::string ToJSON(const ContinuousQueryInfo& cq);
std::string ToJSON(const List<ContinuousQueryInfo>& cqs);

}  // namespace kestrodb::services::meta
