/*
 * Serves a simulated data node over HTTP: /ping answers 204, /query runs statements, other paths
 * get 404. A query passes through the optional delay, form parsing, token and user checks,
 * splitting, and the epoch and permission checks before its statements run in order. Each
 * statement is answered from a fresh snapshot of the shared State, and meta data changes go
 * through State::Change, so later statements can see earlier changes. The node's mutex guards the
 * delay, the stopping flag, the waiting count and the seen queries, and is not held while
 * statements run.
 */
#include "simcluster/data_node.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "dravenite/meta/permission.h"
#include "dravenite/meta/scoped_permissions.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/scanner.h"
#include "metamaster/signed_request.h"
#include "simcluster/creation.h"
#include "simcluster/sample.h"
#include "simcluster/select.h"
#include "simcluster/show.h"
#include "web/request.h"
#include "web/response.h"

namespace simcluster {

using json = nlohmann::json;
namespace kq = kestrodb::kestroql;
namespace km = kestrodb::services::meta;
using dravenite::meta::Permission;

namespace {

// The casts matter because std::isspace is undefined for negative values, which the bytes of UTF-8
// text become where char is signed.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Statements split at ";" outside quotes. Inside quotes a backslash escapes
// the next character, as the language's scanner reads it.
std::vector<std::string> Statements(std::string_view q) {
  // Empty pieces are dropped, so "SHOW USERS;; ;" gives one statement and a text of only blanks
  // and semicolons gives none, which query answers with 400.
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  bool escaped = false;
  for (char c : q) {
    if (quote != 0) {
      // The backslash and the character after it are both kept in `cur`; only their effect on the
      // quote state is decided here. In 'it\'s; ok' the escaped quote does not close the string,
      // so the semicolon does not split.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"') {
      // Remembering which quote opened the text lets the other kind appear inside it: the
      // apostrophe in "it's" closes nothing.
      quote = c;
    } else if (c == ';') {
      if (auto t = Trim(cur); !t.empty()) out.push_back(t);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last statement needs no semicolon. An unclosed quote also ends up here, with the rest of
  // the text as one statement for the parser to judge.
  if (auto t = Trim(cur); !t.empty()) out.push_back(t);
  return out;
}

// The text of the quoted string after `marker` (matched without regard to
// case), unescaped as the language's scanner does; empty when absent.
std::string LiteralAfter(std::string_view stmt, std::string_view marker) {
  const std::string low = base::ToLowerAscii(stmt);
  // Lowering ASCII letters keeps the byte length, so an offset found in `low` is valid in `stmt`,
  // from which the literal is read with its case intact.
  auto at = low.find(base::ToLowerAscii(marker));
  if (at == std::string::npos) return {};
  // Takes the next single quote anywhere after the marker, which need not follow it directly. The
  // scanner is given the text from that opening quote onward.
  auto open = stmt.find('\'', at + marker.size());
  if (open == std::string_view::npos) return {};
  kq::TextRuneSource src{std::string(stmt.substr(open))};
  kq::ScanResult read = kq::ScanString(src);
  return read.err ? std::string() : read.text;
}

json Series(std::string name, std::vector<std::string> columns, json values, json tags = nullptr) {
  json s{{"name", std::move(name)}};
  // Without tags the key is left out altogether, not written as null.
  if (!tags.is_null()) s["tags"] = std::move(tags);
  s["columns"] = std::move(columns);
  s["values"] = std::move(values);
  return s;
}

constexpr std::int64_t kStatTime = 1767225600000000000;  // a fixed sample time
constexpr std::string_view kMonitoringDatabase = "_internal";

// The permission a statement needs, and the database it needs it on
// (empty: every database); nullopt when anyone may run it.
struct Need {
  Permission permission;
  std::string database;
};

std::optional<Need> NeedOf(const kq::Statement& s, std::string_view db) {
  using K = kq::NodeKind;
  const std::string on(db);
  // The kind is what makes each static_cast below valid, so a case label and its cast must be
  // changed together. A statement that names its own database is checked against that one: with db
  // = "a", DROP DATABASE b needs the permission on b.
  switch (s.kind()) {
    case K::SelectStatement: {
      const auto& sel = static_cast<const kq::SelectStatement&>(s);
      std::string from = on;
      if (!sel.Sources->empty() && (*sel.Sources)[0]->kind() == K::Measurement) {
        const auto& m = static_cast<const kq::Measurement&>(*(*sel.Sources)[0]);
        if (!m.Database.empty()) from = m.Database;
      }
      return Need{Permission::ReadData, from};
    }
    case K::ShowMeasurementsStatement:
    case K::ShowSeriesStatement:
    case K::ShowTagKeysStatement:
    case K::ShowTagValuesStatement:
    case K::ShowFieldKeysStatement:
      return Need{Permission::ReadData, on};
    case K::CreateDatabaseStatement:
      return Need{Permission::CreateDatabase, static_cast<const kq::CreateDatabaseStatement&>(s).Name};
    case K::CreateRetentionPolicyStatement:
      return Need{Permission::CreateDatabase, static_cast<const kq::CreateRetentionPolicyStatement&>(s).Database};
    case K::AlterRetentionPolicyStatement:
      return Need{Permission::CreateDatabase, on};
    case K::DropDatabaseStatement:
      return Need{Permission::DropDatabase, static_cast<const kq::DropDatabaseStatement&>(s).Name};
    case K::DropRetentionPolicyStatement:
      return Need{Permission::DropDatabase, static_cast<const kq::DropRetentionPolicyStatement&>(s).Database};
    case K::DropMeasurementStatement:
    case K::DropSeriesStatement:
    case K::DeleteSeriesStatement:
      return Need{Permission::DropData, on};
    case K::DropShardStatement:
      return Need{Permission::ManageShard, ""};
    case K::KillQueryStatement:
      return Need{Permission::ManageQuery, ""};
    case K::CreateUserStatement:
    case K::DropUserStatement:
    case K::GrantStatement:
    case K::GrantAdminStatement:
    case K::RevokeStatement:
    case K::RevokeAdminStatement:
    case K::SetPasswordUserStatement:
    case K::ShowUsersStatement:
    case K::ShowGrantsForUserStatement:
      return Need{Permission::CreateUserAndRole, ""};
    case K::CreateContinuousQueryStatement:
    case K::DropContinuousQueryStatement:
      return Need{Permission::ManageContinuousQuery, on};
    case K::CreateSubscriptionStatement:
    case K::DropSubscriptionStatement:
    case K::ShowSubscriptionsStatement:
      return Need{Permission::ManageSubscription, ""};
    case K::ShowDiagnosticsStatement:
    case K::ShowStatsStatement:
      return Need{Permission::Monitor, ""};
    // Kinds not listed, such as SHOW DATABASES and SHOW QUERIES, need no permission; query still
    // demands a valid token and a known user for them.
    default:
      return std::nullopt;
  }
}

// Applies a statement that changes the meta data; nullopt for one that does
// not. The answer is an empty result or {"error": ...}.
std::optional<json> Apply(State& state, const kq::Statement& s) {
  using K = kq::NodeKind;
  // The 0 is only a placeholder: a handled case overwrites it, and the default case returns before
  // it is read.
  base::Result<std::uint64_t> done = 0;
  switch (s.kind()) {
    case K::CreateDatabaseStatement: {
      const auto& c = static_cast<const kq::CreateDatabaseStatement&>(s);
      done = state.Change([&](Data& d) -> base::Error {
        // Without a policy clause the plain creation is enough; with one, the outcome also depends
        // on the policies the database already has, which CreateDatabaseWithPolicy compares.
        if (!c.RetentionPolicyCreate) return d.CreateDatabase(c.Name);
        km::RetentionPolicyInfo rp;
        rp.Name = c.RetentionPolicyName;
        rp.Duration = c.RetentionPolicyDuration;
        rp.ReplicaN = static_cast<int>(c.RetentionPolicyReplication);
        rp.ShardGroupDuration = c.RetentionPolicyShardGroupDuration;
        return CreateDatabaseWithPolicy(d, c.Name, std::move(rp));
      });
      break;
    }
    case K::CreateRetentionPolicyStatement: {
      const auto& c = static_cast<const kq::CreateRetentionPolicyStatement&>(s);
      done = state.Change([&](Data& d) -> base::Error {
        km::RetentionPolicyInfo rp;
        rp.Name = c.Name;
        rp.Duration = c.Duration;
        rp.ReplicaN = static_cast<int>(c.Replication);
        rp.ShardGroupDuration = c.ShardGroupDuration;
        return CreatePolicy(d, c.Database, std::move(rp), c.Default);
      });
      break;
    }
    case K::DropRetentionPolicyStatement: {
      const auto& c = static_cast<const kq::DropRetentionPolicyStatement&>(s);
      done = state.Change([&](Data& d) { return d.DropRetentionPolicy(c.Database, c.Name); });
      break;
    }
    case K::DropDatabaseStatement: {
      const auto& c = static_cast<const kq::DropDatabaseStatement&>(s);
      done = state.Change([&](Data& d) { return d.DropDatabase(c.Name); });
      break;
    }
    default:
      // Tells Answer that the statement changes nothing here, so that it goes on to the handlers
      // that read.
      return std::nullopt;
  }
  // On success the number in the result is dropped; the client sees an empty object.
  if (!done) return json{{"error", done.error().Text()}};
  return json::object();
}

// How long a query has run, as SHOW QUERIES shows it.
std::string Elapsed(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  // The largest fitting unit is used and the rest is cut off, not rounded: 1,999 ms reads "1s" and
  // 999 µs reads "999µs".
  if (d >= seconds(1)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d >= milliseconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}µs", duration_cast<microseconds>(d).count());
}

// The database a SELECT reads: its first source's, else the request's.
std::string_view ReadsFrom(const kq::SelectStatement& s, std::string_view db) {
  // The returned view points into the statement or into `db`, so it must not outlive either.
  if (!s.Sources->empty()) {
    if (const auto* m = kq::As<kq::Measurement>((*s.Sources)[0]); m != nullptr && !m->Database.empty())
      return m->Database;
  }
  return db;
}

// The console's own readings of the monitoring database ("database" and
// "shard" measurements): the figures of a database counted from the sample
// series it holds, and the shards with their sizes; nullopt for any other
// statement.
std::optional<json> Monitoring(State& state, const Data& d, std::string_view stmt) {
  // Recognition goes by the lowered text, not the parsed statement, so the console's wording is
  // part of the contract: a reading that contains neither phrase returns nullopt, and Answer
  // reports it as not evaluated.
  const std::string low = base::ToLowerAscii(stmt);
  if (low.find("nummeasurements") == std::string::npos && low.find("from \"shard\"") == std::string::npos)
    return std::nullopt;
  json series = json::array();
  if (low.find("nummeasurements") != std::string::npos) {
    // The marker must appear with exactly one space before the equals sign. If it is absent the
    // name is empty; a name that matches no database gives an empty result, not an error.
    const std::string name = LiteralAfter(stmt, "\"database\" =");
    if (d.Database(name) != nullptr) {
      const Figures f = SampleFigures(d, name);
      series.push_back(Series("database", {"time", "measurements", "series"},
                              json::array({json::array({kStatTime, f.measurements, f.series})})));
    }
  } else if (low.find("from \"shard\"") != std::string::npos) {
    // Grouped by id, the reading covers the shards of every database, one series per shard and
    // owner. Otherwise it covers one named database and sums per node.
    const bool per_shard = low.find("group by id") != std::string::npos;
    const std::string only = per_shard ? std::string() : LiteralAfter(stmt, "\"database\" =");
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> per_node;  // node: bytes, last shard
    for (const auto& info : d.Databases) {
      if (!per_shard && info.Name != only) continue;
      for (const auto& rp : info.RetentionPolicies) {
        for (const auto& sg : rp.ShardGroups) {
          if (sg.Deleted()) continue;
          for (const auto& s : sg.Shards) {
            const std::uint64_t bytes = state.ShardBytes(s.ID);
            for (const auto& o : s.Owners) {
              if (per_shard) {
                series.push_back(Series("shard", {"time", "database", "retentionPolicy", "diskBytes"},
                                        json::array({json::array({kStatTime, info.Name, rp.Name, bytes})}),
                                        json{{"id", std::to_string(s.ID)}, {"nodeID", std::to_string(o.NodeID)}}));
              } else {
                // A shard counts in full for each owner. If node 1 owns shard 3 with 100 bytes and
                // then shard 4 with 50, it ends with 150 bytes and shard_id "4", the last one
                // visited.
                per_node[o.NodeID].first += bytes;
                per_node[o.NodeID].second = s.ID;
              }
            }
          }
        }
      }
    }
    // The map is ordered by node ID, so the series come out in a stable order.
    for (const auto& [node, v] : per_node) {
      series.push_back(Series("shard", {"time", "diskBytes", "shard_id"},
                              json::array({json::array({kStatTime, v.first, std::to_string(v.second)})}),
                              json{{"nodeID", std::to_string(node)}}));
    }
  }
  json result = json::object();
  if (!series.empty()) result["series"] = std::move(series);
  return result;
}

// One statement's result; `id` is its entry among the running queries.
json Answer(State& state, std::string_view stmt, std::string_view db, std::string_view epoch, std::uint64_t id) {
  using K = kq::NodeKind;
  // Reads below use this one copy, so a change made meanwhile by another request cannot mix two
  // states in one answer. It is older than any change Apply makes, which does no harm because such
  // a statement returns at once.
  const Data d = state.Snapshot();
  kq::Parser parser(stmt);
  auto parsed = parser.ParseStatement();
  // A parse failure becomes the result of this statement alone; the others in the request still
  // run.
  if (!parsed) return json{{"error", parsed.error().Text()}};
  const kq::Statement& s = **parsed;
  // The order of handlers matters: changes first, then the sample SHOW statements, and the switch
  // sees only what both have declined.
  if (auto changed = Apply(state, s)) return *changed;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (auto shown = ShowSample(s, d, db, now)) return *shown;
  json series = json::array();
  switch (s.kind()) {
    case K::SelectStatement: {
      const auto& select = static_cast<const kq::SelectStatement&>(s);
      // Checked before HoldQuery, so the monitoring readings are answered without being held; only
      // a SELECT on other databases goes through the hold and can end as interrupted.
      if (ReadsFrom(select, db) == kMonitoringDatabase) {
        if (auto read = Monitoring(state, d, stmt)) return *read;
        return json{{"error", NotEvaluated("readings of _internal other than the console's own").Text()}};
      }
      if (state.HoldQuery(id)) return json{{"error", "query interrupted"}};
      return Select(select, d, db, epoch, now, state.max_windows());
    }
    case K::ShowDatabasesStatement: {
      json values = json::array();
      for (const auto& info : d.Databases) values.push_back(json::array({info.Name}));
      series.push_back(Series("databases", {"name"}, std::move(values)));
      break;
    }
    case K::ShowRetentionPoliciesStatement: {
      std::string name = static_cast<const kq::ShowRetentionPoliciesStatement&>(s).Database;
      // The database named in the statement wins over the one sent with the request.
      if (name.empty()) name = std::string(db);
      if (name.empty()) return json{{"error", "database name required"}};
      const auto* info = d.Database(name);
      if (info == nullptr) return json{{"error", fmt::format("database not found: {}", name)}};
      json values = json::array();
      for (const auto& rp : info->RetentionPolicies) {
        values.push_back(json::array({rp.Name, fmt::format("{}ns", rp.Duration),
                                      fmt::format("{}ns", rp.ShardGroupDuration), rp.ReplicaN,
                                      rp.Name == info->DefaultRetentionPolicy}));
      }
      series.push_back(Series("", {"name", "duration", "shardGroupDuration", "replicaN", "default"}, std::move(values)));
      break;
    }
    case K::ShowUsersStatement: {
      json values = json::array();
      for (const auto& u : d.Users) values.push_back(json::array({u.Name, u.KestroDBUser().Admin}));
      series.push_back(Series("", {"user", "admin"}, std::move(values)));
      break;
    }
    case K::ShowQueriesStatement: {
      json values = json::array();
      // Shadows the wall-clock `now` above on purpose of type: q.started is a steady-clock
      // instant, and only two readings of the same clock can be subtracted.
      const auto now = std::chrono::steady_clock::now();
      for (const auto& q : state.RunningQueries()) {
        if (q.id == id) continue;  // the others: this one has ended once it is read
        values.push_back(json::array({q.id, q.query, q.database, Elapsed(now - q.started),
                                      q.killed ? "killed" : "running"}));
      }
      // With no other query running there is no series at all, whereas SHOW DATABASES returns its
      // series even without rows.
      if (!values.empty())
        series.push_back(Series("", {"qid", "query", "database", "duration", "status"}, std::move(values)));
      break;
    }
    case K::KillQueryStatement:
      // A successful kill adds no series, so the result is an empty object; a failure is returned
      // as this statement's error.
      if (base::Error err = state.KillQuery(static_cast<const kq::KillQueryStatement&>(s).QueryID))
        return json{{"error", err.Text()}};
      break;
    case K::ShowContinuousQueriesStatement:
      for (const auto& info : d.Databases) {
        // Each database gets an entry, including one without continuous queries, whose entry then
        // has name and columns but no values.
        json one{{"name", info.Name}, {"columns", {"name", "query"}}};
        json values = json::array();
        for (const auto& cq : info.ContinuousQueries) values.push_back(json::array({cq.Name, cq.Query}));
        if (!values.empty()) one["values"] = std::move(values);
        series.push_back(std::move(one));
      }
      break;
    default:
      // A statement that parsed but has no handler is refused by name, so a caller is not misled
      // by an empty result.
      return json{{"error", NotEvaluated(s.String()).Text()}};
  }
  json result = json::object();
  if (!series.empty()) result["series"] = std::move(series);
  return result;
}

void WriteJSON(web::ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The replace handler turns invalid UTF-8 into the replacement character. The default one would
  // throw, for example when an error echoes broken bytes from the query text.
  w.Write(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

DataNode::DataNode(std::shared_ptr<State> state, std::string secret)
    : state_(std::move(state)), secret_(std::move(secret)) {}

// The handler given to the listener holds `this`, so the listener has to be stopped before the
// members it uses are destroyed.
DataNode::~DataNode() { Stop(); }

base::Error DataNode::Start(const std::string& address) {
  return listener_.Start(address, [this](web::Request& r, web::ResponseWriter& w) { serve(r, w); });
}

void DataNode::Stop() {
  {
    // The flag is set under the lock so that a request about to sleep cannot miss the wake-up. The
    // lock is released before listener_.Stop, because requests leaving their delay need mu_ to
    // finish.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  listener_.Stop();
}

std::string DataNode::addr() const { return listener_.addr(); }

void DataNode::set_delay(std::chrono::milliseconds d) {
  {
    std::lock_guard l(mu_);
    delay_ = d;
  }
  // Wakes the delayed requests, but only a delay of zero releases them. After a change from 5 s to
  // 1 s, those already waiting keep their original deadline.
  stop_cv_.notify_all();
}

int DataNode::waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

// Hands out a copy, so the caller can read it without the lock. Entries stand in the order their
// requests were decided, which can differ from the order of arrival.
std::vector<SeenQuery> DataNode::seen() const {
  std::lock_guard l(mu_);
  return seen_;
}

void DataNode::serve(web::Request& r, web::ResponseWriter& w) {
  // Answered before any delay or token check, so a slowed node still responds to a ping at once.
  if (r.path == "/ping") {
    w.WriteHeader(204);
    return;
  }
  if (r.path == "/query") return query(r, w);
  WriteJSON(w, 404, json{{"error", "not found"}});
}

void DataNode::query(web::Request& r, web::ResponseWriter& w) {
  {
    std::unique_lock l(mu_);
    // A slow node: the answer waits, and a stopping node or a delay taken
    // back lets it go.
    if (delay_.count() > 0) {
      ++waiting_;
      // The wait releases mu_ while it sleeps, so other requests, set_delay and Stop can proceed.
      // The predicate is checked under the lock, as are both changes of waiting_.
      stop_cv_.wait_for(l, delay_, [this] { return stopping_ || delay_.count() == 0; });
      --waiting_;
    }
  }
  SeenQuery seen;
  // Called once on each way out, before the answer is written, so a client that has its answer can
  // already find the query in seen(). The entry holds what was known by then: a 401 leaves the
  // user unset.
  auto record = [&](int status) {
    seen.status = status;
    std::lock_guard l(mu_);
    seen_.push_back(seen);
  };
  auto form = r.Form();
  if (!form) {
    record(400);
    return WriteJSON(w, 400, json{{"error", form.error().Text()}});
  }
  seen.db = std::string(form->Get("db"));
  seen.q = std::string(form->Get("q"));
  // The console sends the statement both as "q" and as the body.
  if (seen.q.empty() && r.MediaType() != "application/x-www-form-urlencoded") seen.q = r.body;

  const std::string auth(r.header.Get("Authorization"));
  if (!auth.starts_with("Bearer ")) {
    record(401);
    return WriteJSON(w, 401, json{{"error", "unable to parse authentication credentials"}});
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 7 is the length of "Bearer ", the scheme and its space, matched above with regard to case.
  // `now` is in whole seconds here, unlike the nanoseconds in Answer.
  auto claims = metamaster::VerifyToken(auth.substr(7), secret_, now);
  if (!claims) {
    record(401);
    return WriteJSON(w, 401, json{{"error", claims.error().Text()}});
  }
  // A valid token is not enough: its user must still exist in the meta data. The same snapshot
  // serves the permission check, so rights are judged as they stood before any statement of this
  // request ran.
  const Data d = state_->Snapshot();
  if (d.User(claims->username) == nullptr) {
    record(401);
    return WriteJSON(w, 401, json{{"error", "user not found"}});
  }
  seen.user = claims->username;
  auto stmts = Statements(seen.q);
  if (stmts.empty()) {
    record(400);
    return WriteJSON(w, 400, json{{"error", "missing required parameter \"q\""}});
  }
  const std::string epoch(form->Get("epoch"));
  // The conversion of 0 serves only to find out whether the unit is known. An empty epoch is
  // accepted and passed on as it is.
  if (!epoch.empty() && !EpochTime(0, epoch)) {
    record(400);
    return WriteJSON(w, 400, json{{"error", "invalid epoch: " + epoch}});
  }
  // As a cluster does: every statement is checked before any runs.
  if (state_->check_permissions()) {
    for (const auto& stmt : stmts) {
      kq::Parser parser(stmt);
      auto parsed = parser.ParseStatement();
      if (!parsed) continue;  // answered as the statement's error below
      auto need = NeedOf(**parsed, seen.db);
      if (!need) continue;
      dravenite::meta::ScopedPermissions want;
      want.Add(need->database, {need->permission});
      // One missing permission refuses the whole request: in SHOW DATABASES; DROP DATABASE x
      // without the right to drop, not even the first statement runs.
      if (!d.Authorized(claims->username, want)) {
        record(403);
        return WriteJSON(w, 403, json{{"error", fmt::format("user {} lacks the permission {}{} for: {}", claims->username,
                                                            dravenite::meta::String(need->permission),
                                                            need->database.empty() ? "" : " on " + need->database, stmt)}});
      }
    }
  }
  json results = json::array();
  // A failing statement does not stop those after it. BeginQuery and EndQuery must stay paired
  // around Answer, or the entry would linger among the running queries.
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    const std::uint64_t id = state_->BeginQuery(stmts[i], seen.db);
    json one = Answer(*state_, stmts[i], seen.db, epoch, id);
    (void)state_->EndQuery(id);
    // Counts from 0 over the non-empty statements, so for "a;;b" the second statement has id 1.
    one["statement_id"] = i;
    results.push_back(std::move(one));
  }
  // The status is 200 even when statements failed; their errors stand in their own results.
  record(200);
  WriteJSON(w, 200, json{{"results", results}});
}

}  // namespace simcluster
