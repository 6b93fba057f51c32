// The Parser's readers of the statements that define and remove databases,
// retention policies, subscriptions and continuous queries. Each runs after the dispatch has
// consumed the statement's leading keywords.

#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrodb/kestroql/duration.h"

#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/statement_reader.h"

namespace kestrodb::kestroql {
namespace {

// Passed to parseInt together with the lower bound 1, so a replication count runs from 1 to
// 2147483647 even though it is held in 64 bits.
constexpr std::int64_t kMaxReplication = std::numeric_limits<std::int32_t>::max();

// "name ON database": the two identifiers of several statements.
base::Error parseNameOn(Parser& p, std::string& name, std::string& database) {
  base::Result<std::string> n = p.parseIdent();
  if (!n) return n.error();
  // A base::Error tests true when it holds a failure, so this line returns when ON is missing, and
  // the empty value at the end of the function means success.
  if (base::Error err = p.parseTokens({ON})) return err;
  base::Result<std::string> db = p.parseIdent();
  if (!db) return db.error();
  // The outputs are written only once both identifiers and ON have been read, so a failure leaves
  // the caller's strings as they were.
  name = std::move(*n);
  database = std::move(*db);
  return {};
}

// "name ON database.policy" of the subscription statements. The dot must
// follow the database name directly.
base::Error parseSubscriptionTarget(Parser& p, std::string& name, std::string& database,
                                    std::string& policy) {
  if (base::Error err = parseNameOn(p, name, database)) return err;
  // Plain scan() returns whitespace as a token of its own, so "db .rp" fails here with WS where
  // "." was wanted.
  ScannedToken dot = p.scan();
  if (dot.tok != DOT) return newParseErrorAt(dot, {"."});
  base::Result<std::string> rp = p.parseIdent();
  if (!rp) return rp.error();
  policy = std::move(*rp);
  return {};
}

// "SHARD DURATION d" after SHARD was read.
base::Result<std::int64_t> parseShardDuration(Parser& p) {
  if (base::Error err = p.parseTokens({DURATION})) return base::Fail(err);
  return p.parseDuration();
}

}  // namespace

// The options after WITH are each optional but have a fixed order: DURATION, REPLICATION, SHARD
// DURATION, NAME. Each parseTokenMaybe below takes its keyword only if it comes next, so in "WITH
// NAME p DURATION 1d" reading ends after p and DURATION is left for the caller.
base::Result<StatementPtr> Parser::parseCreateDatabaseStatement() {
  auto stmt = std::make_shared<CreateDatabaseStatement>();
  base::Result<std::string> name = parseIdent();
  if (!name) return base::Fail(name.error());
  stmt->Name = std::move(*name);
  // Without WITH the statement holds just the name, and the retention policy fields keep their
  // initial values.
  if (!parseTokenMaybe(WITH)) return StatementPtr(std::move(stmt));

  // WITH promises at least one option, so the next token is checked here and then pushed back for
  // the option chain to read. Without the unscan() the first option's keyword would be lost.
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != DURATION && t.tok != NAME && t.tok != REPLICATION && t.tok != SHARD) {
    return base::Fail(newParseErrorAt(t, {"DURATION", "NAME", "REPLICATION", "SHARD"}));
  }
  unscan();
  stmt->RetentionPolicyCreate = true;
  // This default stands unless a REPLICATION clause below replaces it, so "WITH DURATION 1d" gives
  // a replication of 1.
  stmt->RetentionPolicyReplication = 1;

  if (parseTokenMaybe(DURATION)) {
    base::Result<std::int64_t> d = parseDuration();
    if (!d) return base::Fail(d.error());
    stmt->RetentionPolicyDuration = *d;
  }
  if (parseTokenMaybe(REPLICATION)) {
    base::Result<std::int64_t> n = parseInt(1, kMaxReplication);
    if (!n) return base::Fail(n.error());
    stmt->RetentionPolicyReplication = *n;
  }
  if (parseTokenMaybe(SHARD)) {
    base::Result<std::int64_t> d = parseShardDuration(*this);
    if (!d) return base::Fail(d.error());
    stmt->RetentionPolicyShardGroupDuration = *d;
  }
  if (parseTokenMaybe(NAME)) {
    base::Result<std::string> rp = parseIdent();
    if (!rp) return base::Fail(rp.error());
    stmt->RetentionPolicyName = std::move(*rp);
  }
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseDropDatabaseStatement() {
  return parseNamedStatement<DropDatabaseStatement>(*this);
}

// DURATION and REPLICATION are both required, in this order, unlike in the ALTER form, where the
// options may be given in any order. A minimal text is "p ON db DURATION 1d REPLICATION 1", with
// SHARD DURATION and DEFAULT as optional additions.
base::Result<StatementPtr> Parser::parseCreateRetentionPolicyStatement() {
  auto stmt = std::make_shared<CreateRetentionPolicyStatement>();
  if (base::Error err = parseNameOn(*this, stmt->Name, stmt->Database)) return base::Fail(err);

  if (base::Error err = parseTokens({DURATION})) return base::Fail(err);
  base::Result<std::int64_t> d = parseDuration();
  if (!d) return base::Fail(d.error());
  stmt->Duration = *d;

  if (base::Error err = parseTokens({REPLICATION})) return base::Fail(err);
  base::Result<std::int64_t> n = parseInt(1, kMaxReplication);
  if (!n) return base::Fail(n.error());
  stmt->Replication = *n;

  if (parseTokenMaybe(SHARD)) {
    base::Result<std::int64_t> sd = parseShardDuration(*this);
    if (!sd) return base::Fail(sd.error());
    stmt->ShardGroupDuration = *sd;
  }
  // The lookahead result is itself the flag: true when DEFAULT was there and has been consumed.
  // DEFAULT has to come last, since nothing after this point reads a SHARD clause.
  stmt->Default = parseTokenMaybe(DEFAULT);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseAlterRetentionPolicyStatement() {
  auto stmt = std::make_shared<AlterRetentionPolicyStatement>();
  ScannedToken t = scanIgnoreWhitespace();
  // DEFAULT arrives as a keyword token and not as an IDENT, so the bare word is accepted here as
  // the name of the policy called "default".
  if (t.tok == DEFAULT) {
    stmt->Name = "default";
  } else if (t.tok == IDENT) {
    stmt->Name = std::string(t.lit);
  } else {
    return base::Fail(newParseErrorAt(t, {"identifier"}));
  }
  if (base::Error err = parseTokens({ON})) return base::Fail(err);
  base::Result<std::string> db = parseIdent();
  if (!db) return base::Fail(db.error());
  stmt->Database = std::move(*db);

  // At most three options, in any order; the last value of a repeated
  // option counts.
  for (int pass = 0; pass < 3; ++pass) {
    ScannedToken opt = scanIgnoreWhitespace();
    switch (opt.tok) {
      case DURATION: {
        base::Result<std::int64_t> d = parseDuration();
        if (!d) return base::Fail(d.error());
        stmt->Duration = *d;
        break;
      }
      case REPLICATION: {
        base::Result<std::int64_t> n = parseInt(1, kMaxReplication);
        if (!n) return base::Fail(n.error());
        stmt->Replication = *n;
        break;
      }
      case SHARD: {
        base::Result<std::int64_t> d = parseShardDuration(*this);
        if (!d) return base::Fail(d.error());
        stmt->ShardGroupDuration = *d;
        break;
      }
      case DEFAULT:
        stmt->Default = true;
        break;
      default:
        // On the first pass a token that is no option is an error, because ALTER must change
        // something. On a later pass it merely ends the list and is pushed back, as it belongs to
        // whatever follows the statement.
        if (pass == 0) {
          return base::Fail(newParseErrorAt(opt, {"DURATION", "REPLICATION", "SHARD", "DEFAULT"}));
        }
        unscan();
        return StatementPtr(std::move(stmt));
    }
  }
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseDropRetentionPolicyStatement() {
  auto stmt = std::make_shared<DropRetentionPolicyStatement>();
  if (base::Error err = parseNameOn(*this, stmt->Name, stmt->Database)) return base::Fail(err);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseCreateSubscriptionStatement() {
  auto stmt = std::make_shared<CreateSubscriptionStatement>();
  if (base::Error err = parseSubscriptionTarget(*this, stmt->Name, stmt->Database, stmt->RetentionPolicy)) {
    return base::Fail(err);
  }
  if (base::Error err = parseTokens({DESTINATIONS})) return base::Fail(err);
  ScannedToken mode = scanIgnoreWhitespace();
  if (mode.tok != ALL && mode.tok != ANY) return base::Fail(newParseErrorAt(mode, {"ALL", "ANY"}));
  // The text comes from the token kind and not from the query's own spelling, so the letter case
  // the user typed does not reach the statement.
  stmt->Mode = std::string(String(mode.tok));
  base::Result<std::vector<std::string>> dests = parseStringList();
  if (!dests) return base::Fail(dests.error());
  stmt->Destinations = std::move(*dests);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseDropSubscriptionStatement() {
  auto stmt = std::make_shared<DropSubscriptionStatement>();
  if (base::Error err = parseSubscriptionTarget(*this, stmt->Name, stmt->Database, stmt->RetentionPolicy)) {
    return base::Fail(err);
  }
  return StatementPtr(std::move(stmt));
}

// Returns the EVERY and FOR durations in nanoseconds, with 0 for a clause that is absent. EVERY
// must precede FOR when both are given. "RESAMPLE FOR 2h" yields {0, 7200000000000}.
base::Result<std::pair<std::int64_t, std::int64_t>> Parser::parseResample() {
  // EVERY and FOR take a duration literal only (no INF).
  auto durationAfter = [this](Token keyword) -> base::Result<std::int64_t> {
    if (!parseTokenMaybe(keyword)) return std::int64_t{0};
    ScannedToken t = scanIgnoreWhitespace();
    if (t.tok != DURATIONVAL) return base::Fail(newParseErrorAt(t, {"duration"}));
    // ParseDuration's error carries no place in the query, so its text is wrapped again with the
    // token's position.
    base::Result<std::int64_t> d = ParseDuration(t.lit);
    if (!d) return base::Fail(newParseErrorMessage(d.error().Text(), t.pos));
    return *d;
  };
  base::Result<std::int64_t> every = durationAfter(EVERY);
  if (!every) return base::Fail(every.error());
  base::Result<std::int64_t> forDuration = durationAfter(FOR);
  if (!forDuration) return base::Fail(forDuration.error());
  // An absent clause and a written "0s" both read as 0, so "EVERY 0s" alone is refused as if no
  // clause had been given. The error then names the token that follows.
  if (*every == 0 && *forDuration == 0) return base::Fail(newParseErrorAt(scanIgnoreWhitespace(), {"EVERY", "FOR"}));
  return std::pair{*every, *forDuration};
}

// QUERY is still unread when this runs, so it is checked first. The order after that is fixed:
// name and database, optional RESAMPLE, then the SELECT between BEGIN and END.
base::Result<StatementPtr> Parser::parseCreateContinuousQueryStatement() {
  if (base::Error err = parseTokens({QUERY})) return base::Fail(err);
  auto stmt = std::make_shared<CreateContinuousQueryStatement>();
  if (base::Error err = parseNameOn(*this, stmt->Name, stmt->Database)) return base::Fail(err);
  if (parseTokenMaybe(RESAMPLE)) {
    base::Result<std::pair<std::int64_t, std::int64_t>> resample = parseResample();
    if (!resample) return base::Fail(resample.error());
    std::tie(stmt->ResampleEvery, stmt->ResampleFor) = *resample;
  }
  // SELECT is consumed here together with BEGIN, so parseSelectStatement starts at the text behind
  // the keyword.
  if (base::Error err = parseTokens({BEGIN, SELECT})) return base::Fail(err);
  base::Result<std::shared_ptr<SelectStatement>> select = parseSelectStatement(targetRequired);
  if (!select) return base::Fail(select.error());
  stmt->Source = std::move(*select);

  // An aggregating query needs a GROUP BY time() interval. The error names
  // the query's last token, found by stepping back over the token the
  // SELECT reader pushed back and the whitespace before it.
  if (!stmt->Source->IsRawQuery) {
    base::Result<std::int64_t> interval = stmt->Source->GroupByInterval();
    // A failure to work out the interval and an interval of zero are both refused. Only the
    // failure has a text of its own, which is added to the expected list below.
    if (!interval || *interval == 0) {
      unscan();
      unscan();
      std::vector<std::string> expected = {"GROUP BY time(...)"};
      if (!interval) expected.push_back(interval.error().Text());
      return base::Fail(newParseErrorAt(scanIgnoreWhitespace(), std::move(expected)));
    }
  }
  // END is looked for after the interval check, so a query lacking both reports the interval
  // first. validate() comes last because by then the names, the resample values and the source are
  // all set.
  if (base::Error err = parseTokens({END})) return base::Fail(err);
  if (base::Error err = stmt->validate()) return base::Fail(err);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseDropContinuousQueryStatement() {
  if (base::Error err = parseTokens({QUERY})) return base::Fail(err);
  auto stmt = std::make_shared<DropContinuousQueryStatement>();
  if (base::Error err = parseNameOn(*this, stmt->Name, stmt->Database)) return base::Fail(err);
  return StatementPtr(std::move(stmt));
}

}  // namespace kestrodb::kestroql
