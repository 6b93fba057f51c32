// The canonical text and required privileges of every statement other than
// SELECT.

#include <fmt/format.h>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/duration.h"
#include "kestrodb/kestroql/quote.h"

namespace kestrodb::kestroql {
namespace {

// Passes one name as a one-element list. Qualified names such as database.policy are built by
// callers that quote each part on its own and put the dot between.
std::string ident(std::string_view name) { return QuoteIdent({name}); }

// One entry with the leading flag set and no database name. The other entries built here leave
// that flag false.
ExecutionPrivileges admin() { return {{true, "", PrivilegeAll}}; }
// An empty name stands for the database the statement runs in. Statements that carry their own
// database build their entry with that name instead.
ExecutionPrivileges read() { return {{false, "", PrivilegeRead}}; }

// Write on every database the sources name, once each, in order of first
// mention; a source without a database (or no FROM at all) means the
// database the statement runs in, an entry with an empty name.
ExecutionPrivileges writeOnSources(const Sources* sources) {
  ExecutionPrivileges out;
  // The linear scan over `out` drops repeats while keeping first-mention order: sources in
  // databases a, b, a give the entries a, b. Sorting or hashing would change that order.
  auto add = [&](const std::string& db) {
    for (const ExecutionPrivilege& p : out) {
      if (p.Name == db) return;
    }
    out.push_back({false, db, PrivilegeWrite});
  };
  // A missing list and an empty one count the same, so the result has at least one entry and a
  // statement without FROM still asks for write access.
  if (sources == nullptr || sources->empty()) add("");
  if (sources != nullptr) {
    for (const SourcePtr& s : *sources) {
      // As gives null for a source that is not a Measurement; such a source counts as one without
      // a database.
      const auto* m = As<Measurement>(s);
      add(m ? m->Database : std::string());
    }
  }
  return out;
}

// The optional clauses that end several SHOW, DROP and DELETE statements.
struct Tail {
  // Callers fill this struct by position, so the order of the fields matters: a new field belongs
  // at the end. The pointers are borrowed from the statement's own members and are used only
  // during the append call; null leaves the clause out.
  const Sources* from = nullptr;
  const Expr* where = nullptr;
  const SortFields* orderBy = nullptr;
  // Zero means the clause is absent, so callers that stop their list early simply leave the later
  // clauses out.
  std::int64_t limit = 0, offset = 0, slimit = 0, soffset = 0;
};

// Kept apart from appendRest because SHOW TAG VALUES puts its WITH KEY clause between FROM and
// WHERE.
void appendFrom(std::string& out, const Sources* from) {
  if (from) out += " FROM " + from->String();
}

// The clauses go out in a fixed order, each with its own leading space, so absent ones leave no
// gap in the text.
void appendRest(std::string& out, const Tail& t) {
  if (t.where) out += " WHERE " + t.where->String();
  if (t.orderBy && !t.orderBy->empty()) out += " ORDER BY " + t.orderBy->String();
  if (t.limit > 0) out += fmt::format(" LIMIT {}", t.limit);
  if (t.offset > 0) out += fmt::format(" OFFSET {}", t.offset);
  if (t.slimit > 0) out += fmt::format(" SLIMIT {}", t.slimit);
  if (t.soffset > 0) out += fmt::format(" SOFFSET {}", t.soffset);
}

void appendTail(std::string& out, const Tail& t) {
  appendFrom(out, t.from);
  appendRest(out, t);
}

// `v` units of `unit` nanoseconds with up to `digits` decimals, trailing
// zeros (and a bare point) dropped.
std::string fraction(std::uint64_t v, std::uint64_t unit, int digits) {
  std::string out = fmt::format("{}", v / unit);
  const std::uint64_t rest = v % unit;
  if (rest != 0) {
    // Padding to full width keeps the leading zeros of the remainder: 1050 with unit 1000 leaves
    // 50, written "050" and trimmed to "05", giving "1.05". Without it the result would read
    // "1.5".
    std::string frac = fmt::format("{:0{}}", rest, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// The clock form of a duration: "0", "1.5s", "2ms", "1m30s", "168h0m0s".
std::string clockDuration(std::int64_t d) {
  // Zero is written without a unit; the branches below would give "0ns".
  if (d == 0) return "0";
  const bool neg = d < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude does
  // not fit in a signed one.
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1:
  // 1500 ns becomes 1.5 in microseconds, 2000000 ns becomes "2ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000) {
      out = fraction(u, 1'000, 3) + "\u00b5s";
    } else {
      out = fraction(u, 1'000'000, 6) + "ms";
    }
  } else {
    const std::uint64_t secs = u / 1'000'000'000ULL;
    const std::uint64_t nanos = u % 1'000'000'000ULL;
    // Seconds within the minute and the leftover nanoseconds are joined into one count below 60
    // billion, so the fraction stays on the seconds: 90.5 s gives "30.5s" here and "1m30.5s" after
    // the minutes are put in front.
    std::string s = fraction((secs % 60) * 1'000'000'000ULL + nanos, 1'000'000'000ULL, 9) + "s";
    // Larger units are put in front, and once one is present the smaller ones stay even when zero.
    // For 604800 s the text grows from "0s" to "0m0s" to "168h0m0s"; hours are the largest unit,
    // so they can exceed 24.
    if (secs >= 60) {
      const std::uint64_t mins = secs / 60;
      s = fmt::format("{}m", mins % 60) + s;
      if (mins >= 60) s = fmt::format("{}h", mins / 60) + s;
    }
    out = std::move(s);
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string CreateDatabaseStatement::String() const {
  std::string out = "CREATE DATABASE " + ident(Name);
  // The policy clauses depend on this flag alone; when it is false, the policy fields are ignored
  // whatever they hold.
  if (RetentionPolicyCreate) {
    // Durations in this statement use the clock form, while the CREATE and ALTER RETENTION POLICY
    // texts go through FormatDuration. Swapping one for the other may change the canonical text.
    out += " WITH DURATION " + clockDuration(RetentionPolicyDuration);
    out += fmt::format(" REPLICATION {}", RetentionPolicyReplication);
    if (RetentionPolicyShardGroupDuration > 0) {
      out += " SHARD DURATION " + clockDuration(RetentionPolicyShardGroupDuration);
    }
    out += " NAME " + ident(RetentionPolicyName);
  }
  return out;
}
base::Result<ExecutionPrivileges> CreateDatabaseStatement::RequiredPrivileges() const { return admin(); }

std::string DropDatabaseStatement::String() const { return "DROP DATABASE " + ident(Name); }
base::Result<ExecutionPrivileges> DropDatabaseStatement::RequiredPrivileges() const { return admin(); }

std::string CreateRetentionPolicyStatement::String() const {
  std::string out = "CREATE RETENTION POLICY " + ident(Name) + " ON " + ident(Database);
  out += " DURATION " + FormatDuration(Duration);
  out += fmt::format(" REPLICATION {}", Replication);
  // Zero means no shard duration was given, so the clause is dropped; DURATION and REPLICATION are
  // written in every case.
  if (ShardGroupDuration > 0) out += " SHARD DURATION " + FormatDuration(ShardGroupDuration);
  if (Default) out += " DEFAULT";
  return out;
}
base::Result<ExecutionPrivileges> CreateRetentionPolicyStatement::RequiredPrivileges() const {
  return admin();
}

std::string AlterRetentionPolicyStatement::String() const {
  std::string out = "ALTER RETENTION POLICY " + ident(Name) + " ON " + ident(Database);
  // These tests ask whether a value is present, not whether it is positive, so an explicit zero is
  // still written and an untouched setting is left out.
  if (Duration) out += " DURATION " + FormatDuration(*Duration);
  if (Replication) out += fmt::format(" REPLICATION {}", *Replication);
  if (ShardGroupDuration) out += " SHARD DURATION " + FormatDuration(*ShardGroupDuration);
  if (Default) out += " DEFAULT";
  return out;
}
base::Result<ExecutionPrivileges> AlterRetentionPolicyStatement::RequiredPrivileges() const {
  return admin();
}

std::string DropRetentionPolicyStatement::String() const {
  return "DROP RETENTION POLICY " + ident(Name) + " ON " + ident(Database);
}
// Dropping a policy needs what creating one needs.
base::Result<ExecutionPrivileges> DropRetentionPolicyStatement::RequiredPrivileges() const { return admin(); }

std::string CreateUserStatement::String() const {
  // A fixed marker takes the place of the password, so the text can be shown without revealing it,
  // but cannot be used to recreate the user.
  std::string out = "CREATE USER " + ident(Name) + " WITH PASSWORD [REDACTED]";
  if (Admin) out += " WITH ALL PRIVILEGES";
  return out;
}
base::Result<ExecutionPrivileges> CreateUserStatement::RequiredPrivileges() const { return admin(); }

std::string DropUserStatement::String() const { return "DROP USER " + ident(Name); }
base::Result<ExecutionPrivileges> DropUserStatement::RequiredPrivileges() const { return admin(); }

std::string SetPasswordUserStatement::String() const {
  return "SET PASSWORD FOR " + ident(Name) + " = [REDACTED]";
}
base::Result<ExecutionPrivileges> SetPasswordUserStatement::RequiredPrivileges() const { return admin(); }

std::string GrantStatement::String() const {
  // The namespace qualifier is needed: inside a member function, plain `String` finds the member
  // of that name, which hides the free function.
  return fmt::format("GRANT {} ON {} TO {}", kestroql::String(Privilege), ident(On), ident(User));
}
base::Result<ExecutionPrivileges> GrantStatement::RequiredPrivileges() const { return admin(); }

std::string GrantAdminStatement::String() const { return "GRANT ALL PRIVILEGES TO " + ident(User); }
base::Result<ExecutionPrivileges> GrantAdminStatement::RequiredPrivileges() const { return admin(); }

std::string RevokeStatement::String() const {
  return fmt::format("REVOKE {} ON {} FROM {}", kestroql::String(Privilege), ident(On), ident(User));
}
base::Result<ExecutionPrivileges> RevokeStatement::RequiredPrivileges() const { return admin(); }

std::string RevokeAdminStatement::String() const { return "REVOKE ALL PRIVILEGES FROM " + ident(User); }
base::Result<ExecutionPrivileges> RevokeAdminStatement::RequiredPrivileges() const { return admin(); }

std::string ShowGrantsForUserStatement::String() const { return "SHOW GRANTS FOR " + ident(Name); }
base::Result<ExecutionPrivileges> ShowGrantsForUserStatement::RequiredPrivileges() const {
  return admin();
}

std::string ShowUsersStatement::String() const { return "SHOW USERS"; }
base::Result<ExecutionPrivileges> ShowUsersStatement::RequiredPrivileges() const { return admin(); }

std::string ShowDatabasesStatement::String() const { return "SHOW DATABASES"; }
base::Result<ExecutionPrivileges> ShowDatabasesStatement::RequiredPrivileges() const { return admin(); }

std::string ShowRetentionPoliciesStatement::String() const {
  return "SHOW RETENTION POLICIES ON " + ident(Database);
}
base::Result<ExecutionPrivileges> ShowRetentionPoliciesStatement::RequiredPrivileges() const {
  // Names the listed database itself, unlike read(), whose empty name would mean the database the
  // statement runs in.
  return ExecutionPrivileges{{false, Database, PrivilegeRead}};
}

std::string CreateContinuousQueryStatement::String() const {
  std::string out = fmt::format("CREATE CONTINUOUS QUERY {} ON {} ", ident(Name), ident(Database));
  // RESAMPLE appears when at least one interval is positive. Each piece ends with its own space,
  // so BEGIN follows correctly with both, one or neither.
  if (ResampleEvery > 0 || ResampleFor > 0) {
    out += "RESAMPLE ";
    if (ResampleEvery > 0) out += fmt::format("EVERY {} ", FormatDuration(ResampleEvery));
    if (ResampleFor > 0) out += fmt::format("FOR {} ", FormatDuration(ResampleFor));
  }
  out += fmt::format("BEGIN {} END", Source ? Source->String() : std::string());
  return out;
}
// The query reads its own database and writes into the target's, which
// is its own database when the target names none.
base::Result<ExecutionPrivileges> CreateContinuousQueryStatement::RequiredPrivileges() const {
  ExecutionPrivileges out{{false, Database, PrivilegeRead}};
  std::string into = Database;
  // Each link is tested before the next is followed, so a missing query, target or measurement
  // falls back to the statement's own database. On database a with a target in b, the result is
  // read on a, write on b; with no target database it is read on a, write on a.
  if (Source && Source->Target && Source->Target->Measurement &&
      !Source->Target->Measurement->Database.empty()) {
    into = Source->Target->Measurement->Database;
  }
  out.push_back({false, std::move(into), PrivilegeWrite});
  return out;
}

std::string DropContinuousQueryStatement::String() const {
  return fmt::format("DROP CONTINUOUS QUERY {} ON {}", ident(Name), ident(Database));
}
base::Result<ExecutionPrivileges> DropContinuousQueryStatement::RequiredPrivileges() const {
  return ExecutionPrivileges{{false, Database, PrivilegeWrite}};
}

std::string ShowContinuousQueriesStatement::String() const { return "SHOW CONTINUOUS QUERIES"; }
base::Result<ExecutionPrivileges> ShowContinuousQueriesStatement::RequiredPrivileges() const {
  return read();
}

std::string CreateSubscriptionStatement::String() const {
  // Database and policy are quoted separately, so the dot between them stays outside the quotes.
  // Mode is written as stored, without quoting.
  std::string out = "CREATE SUBSCRIPTION " + ident(Name) + " ON " + ident(Database) + "." +
                    ident(RetentionPolicy) + " DESTINATIONS " + Mode + " ";
  for (std::size_t i = 0; i < Destinations.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteString(Destinations[i]);
  }
  return out;
}
base::Result<ExecutionPrivileges> CreateSubscriptionStatement::RequiredPrivileges() const {
  return admin();
}

std::string DropSubscriptionStatement::String() const {
  return fmt::format("DROP SUBSCRIPTION {} ON {}.{}", ident(Name), ident(Database), ident(RetentionPolicy));
}
base::Result<ExecutionPrivileges> DropSubscriptionStatement::RequiredPrivileges() const { return admin(); }

std::string ShowSubscriptionsStatement::String() const { return "SHOW SUBSCRIPTIONS"; }
base::Result<ExecutionPrivileges> ShowSubscriptionsStatement::RequiredPrivileges() const {
  return admin();
}

std::string KillQueryStatement::String() const {
  std::string out = fmt::format("KILL QUERY {}", QueryID);
  if (!Host.empty()) out += " ON " + ident(Host);
  return out;
}
base::Result<ExecutionPrivileges> KillQueryStatement::RequiredPrivileges() const { return admin(); }

std::string ShowQueriesStatement::String() const { return "SHOW QUERIES"; }
base::Result<ExecutionPrivileges> ShowQueriesStatement::RequiredPrivileges() const { return read(); }

std::string ShowStatsStatement::String() const {
  std::string out = "SHOW STATS ";
  if (!Module.empty()) out += "FOR " + QuoteString(Module);
  return out;
}
base::Result<ExecutionPrivileges> ShowStatsStatement::RequiredPrivileges() const { return admin(); }

std::string ShowDiagnosticsStatement::String() const {
  std::string out = "SHOW DIAGNOSTICS ";
  if (!Module.empty()) out += "FOR " + QuoteString(Module);
  return out;
}
base::Result<ExecutionPrivileges> ShowDiagnosticsStatement::RequiredPrivileges() const { return admin(); }

std::string ShowShardGroupsStatement::String() const { return "SHOW SHARD GROUPS"; }
base::Result<ExecutionPrivileges> ShowShardGroupsStatement::RequiredPrivileges() const { return admin(); }

std::string ShowShardsStatement::String() const { return "SHOW SHARDS"; }
base::Result<ExecutionPrivileges> ShowShardsStatement::RequiredPrivileges() const { return admin(); }

std::string DropShardStatement::String() const { return fmt::format("DROP SHARD {}", ID); }
base::Result<ExecutionPrivileges> DropShardStatement::RequiredPrivileges() const { return admin(); }

std::string ShowMeasurementsStatement::String() const {
  std::string out = "SHOW MEASUREMENTS";
  if (Source) {
    auto* m = As<Measurement>(Source);
    // The operator has to match the kind of source: a measurement holding a regex is written with
    // =~, everything else with =.
    out += (m != nullptr && m->Regex) ? " WITH MEASUREMENT =~ " : " WITH MEASUREMENT = ";
    out += Source->String();
  }
  // The source was already written as the WITH MEASUREMENT clause, so no FROM is passed and
  // appendRest is enough.
  appendRest(out, {nullptr, Condition.get(), SortFields.get(), Limit, Offset});
  return out;
}
base::Result<ExecutionPrivileges> ShowMeasurementsStatement::RequiredPrivileges() const { return read(); }

std::string DropMeasurementStatement::String() const { return "DROP MEASUREMENT " + ident(Name); }
// Removing a measurement asks for admin rights, whereas DROP SERIES and DELETE ask for write on
// the databases they name.
base::Result<ExecutionPrivileges> DropMeasurementStatement::RequiredPrivileges() const { return admin(); }

std::string ShowSeriesStatement::String() const {
  std::string out = "SHOW SERIES";
  appendTail(out, {Sources.get(), Condition.get(), SortFields.get(), Limit, Offset});
  return out;
}
base::Result<ExecutionPrivileges> ShowSeriesStatement::RequiredPrivileges() const { return read(); }

std::string DropSeriesStatement::String() const {
  std::string out = "DROP SERIES";
  // Only FROM and WHERE are passed; the other Tail fields keep their defaults and write nothing.
  appendTail(out, {Sources.get(), Condition.get()});
  return out;
}
base::Result<ExecutionPrivileges> DropSeriesStatement::RequiredPrivileges() const {
  return writeOnSources(Sources.get());
}

std::string DeleteSeriesStatement::String() const {
  std::string out = "DELETE";
  appendTail(out, {Sources.get(), Condition.get()});
  return out;
}
base::Result<ExecutionPrivileges> DeleteSeriesStatement::RequiredPrivileges() const {
  return writeOnSources(Sources.get());
}

std::string ShowTagKeysStatement::String() const {
  std::string out = "SHOW TAG KEYS";
  // The one statement here that fills SLIMIT and SOFFSET as well.
  appendTail(out, {Sources.get(), Condition.get(), SortFields.get(), Limit, Offset, SLimit, SOffset});
  return out;
}
base::Result<ExecutionPrivileges> ShowTagKeysStatement::RequiredPrivileges() const { return read(); }

std::string ShowTagValuesStatement::String() const {
  std::string out = "SHOW TAG VALUES";
  appendFrom(out, Sources.get());
  out += " WITH KEY ";
  out += kestroql::String(Op);
  out += " ";
  // A single key compared with = or != is held as a string literal but written as an identifier.
  // With another operator or kind of expression, the expression writes itself.
  if (auto* key = As<StringLiteral>(TagKeyExpr); key != nullptr && (Op == EQUALS || Op == NOTEQUALS)) {
    out += ident(key->Val);  // read as a name, so written as one
  } else if (TagKeyExpr) {
    out += TagKeyExpr->String();
  }
  appendRest(out, {nullptr, Condition.get(), SortFields.get(), Limit, Offset});
  return out;
}
base::Result<ExecutionPrivileges> ShowTagValuesStatement::RequiredPrivileges() const { return read(); }

std::string ShowFieldKeysStatement::String() const {
  std::string out = "SHOW FIELD KEYS";
  // The null holds the place of the WHERE condition, so that the sort fields land in `orderBy`.
  appendTail(out, {Sources.get(), nullptr, SortFields.get(), Limit, Offset});
  return out;
}
base::Result<ExecutionPrivileges> ShowFieldKeysStatement::RequiredPrivileges() const { return read(); }

}  // namespace kestrodb::kestroql
