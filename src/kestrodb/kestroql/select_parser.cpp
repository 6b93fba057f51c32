// The SELECT statement reader and the clause readers it shares with the
// SHOW, DELETE and DROP SERIES readers.

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "kestrodb/kestroql/names.h"
#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::kestroql {
namespace {

// Reads a SELECT statement by recursive descent, with the SELECT keyword itself already consumed
// by the caller. parseSelectStatement calls one reader per clause in grammar order and stores each
// result in the statement. A reader for an optional clause looks at the next token and, if it is
// not its own, leaves it unread and returns an empty value, so the next reader sees it. Errors are
// passed up at once and no partial statement is returned. The raw-query flag and the final
// validation come last because they depend on clauses read before.
base::Error expected(const ScannedToken& t, std::vector<std::string> want) {
  return newParseError(tokstr(t.tok, t.lit), std::move(want), t.pos);
}

// Finds comparison and logical operators in a field expression; the last
// one met is reported. A forbidden operator's operands are not searched.
class validateField final : public Visitor {
 public:
  Visitor* Visit(Node* node) override {
    auto* b = As<BinaryExpr>(node);
    if (b == nullptr) return this;
    // The logical and comparison operators: precedence 1 (OR) to 3.
    const int precedence = Precedence(b->Op);
    // Arithmetic operators have a higher precedence, so a + 1 passes and its operands are searched
    // in turn, while b AND c or a > 1 is caught here.
    if (precedence < 1 || precedence > 3) return this;
    foundInvalid = true;
    badToken = b->Op;
    return nullptr;
  }

  // badToken stays ILLEGAL until this is set, so check the flag before using the token.
  bool foundInvalid = false;
  Token badToken = ILLEGAL;
};

// Compares without regard to ASCII letter case and independently of the locale: 'F' is 70, and 70
// + 32 is 'f'. The length test comes first, so the loop cannot read past the name.
bool isFillName(std::string_view name) {
  if (name.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "fill"[i]) return false;
  }
  return true;
}

// A base-10 integer literal, clamped to the int64 range.
std::int64_t clampedInt(std::string_view lit) {
  std::string_view digits = lit;
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // On overflow std::from_chars leaves v untouched at 0, so the limit has to be chosen here by
  // sign: 99999999999999999999 gives the int64 maximum.
  if (ec == std::errc::result_out_of_range) {
    return !digits.empty() && digits.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                                    : std::numeric_limits<std::int64_t>::max();
  }
  return v;
}

}  // namespace

// Returns either a complete, validated statement or the first error met. The requirement decides
// whether INTO may be missing and is also handed to validate.
base::Result<std::shared_ptr<SelectStatement>> Parser::parseSelectStatement(targetRequirement tr) {
  // Every list is set below before the statement is returned.
  auto stmt = std::make_shared<SelectStatement>(SelectStatement::ListsUnset{});

  auto fields = parseFields();
  if (!fields) return base::Fail(fields.error());
  stmt->Fields = std::move(*fields);

  auto target = parseTarget(tr);
  if (!target) return base::Fail(target.error());
  stmt->Target = std::move(*target);

  // FROM is mandatory, so unlike the optional clauses a different token is an error and is not
  // given back.
  ScannedToken from = scanIgnoreWhitespace();
  if (from.tok != FROM) return base::Fail(expected(from, {"FROM"}));

  auto sources = parseSources();
  if (!sources) return base::Fail(sources.error());
  stmt->Sources = std::move(*sources);

  auto condition = parseCondition();
  if (!condition) return base::Fail(condition.error());
  stmt->Condition = std::move(*condition);

  auto dimensions = parseDimensions();
  if (!dimensions) return base::Fail(dimensions.error());
  stmt->Dimensions = std::move(*dimensions);

  auto fill = parseFill();
  if (!fill) return base::Fail(fill.error());
  stmt->Fill = fill->first;
  stmt->FillValue = fill->second;

  auto sortFields = parseOrderBy();
  if (!sortFields) return base::Fail(sortFields.error());
  stmt->SortFields = std::move(*sortFields);

  struct Count {
    Token tok;
    std::int64_t SelectStatement::*member;
  };
  // The four counts are accepted in this order alone. In OFFSET 2 LIMIT 1 the LIMIT reader finds
  // OFFSET and yields 0, OFFSET is then read, and LIMIT 1 stays unread for the caller to reject.
  for (Count c : {Count{LIMIT, &SelectStatement::Limit}, Count{OFFSET, &SelectStatement::Offset},
                  Count{SLIMIT, &SelectStatement::SLimit}, Count{SOFFSET, &SelectStatement::SOffset}}) {
    auto n = parseOptionalTokenAndInt(c.tok);
    if (!n) return base::Fail(n.error());
    (*stmt).*c.member = *n;
  }

  // Raw without any call in its fields (a call can only stand inside
  // operators, parentheses and other calls).
  stmt->IsRawQuery = true;
  // One call anywhere in a field clears the flag, so mean(value) * 2 is not raw. DISTINCT value is
  // not a call at this stage and stays raw until RewriteDistinct turns it into one.
  for (const auto& f : *stmt->Fields) {
    forEachFunctionCall(f->Expr, [&](const Call&, const ExprPtr&) { stmt->IsRawQuery = false; });
  }

  // Runs last because its rules span clauses, such as grouped aggregates needing a time condition
  // in WHERE.
  if (base::Error err = stmt->validate(tr)) return base::Fail(err);
  return stmt;
}

// A missing INTO gives a null target when the clause is optional and an error when it is required.
base::Result<std::shared_ptr<Target>> Parser::parseTarget(targetRequirement tr) {
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != INTO) {
    if (tr == targetRequired) return base::Fail(expected(t, {"INTO"}));
    unscan();
    return std::shared_ptr<Target>();
  }

  auto segments = parseSegmentedIdents();
  if (!segments) return base::Fail(segments.error());
  // A :MEASUREMENT suffix takes the place of the name, so it is looked for only while there is
  // room for another segment.
  if (segments->size() < 3 && peekRune() == U':') {
    if (base::Error err = parseTokens({COLON, MEASUREMENT})) return base::Fail(err);
    // The empty segment stands for the name and shifts the others into their qualifier roles: INTO
    // rp.:MEASUREMENT becomes {"rp", ""}, a retention policy with an empty name.
    segments->emplace_back();
  }

  auto m = std::make_shared<Measurement>();
  m->IsTarget = true;
  std::vector<std::string>& s = *segments;
  // Segments fill from the right: the last is the name, the one before it the retention policy,
  // and the first of three the database. In db..m the middle one is empty, which leaves the policy
  // unset.
  switch (s.size()) {
    case 1:
      m->Name = std::move(s[0]);
      break;
    case 2:
      m->RetentionPolicy = std::move(s[0]);
      m->Name = std::move(s[1]);
      break;
    default:
      m->Database = std::move(s[0]);
      m->RetentionPolicy = std::move(s[1]);
      m->Name = std::move(s[2]);
      break;
  }
  auto target = std::make_shared<Target>();
  target->Measurement = std::move(m);
  return target;
}

base::Result<std::shared_ptr<Fields>> Parser::parseFields() {
  auto fields = std::make_shared<Fields>();
  fields->reserve(4);
  for (;;) {
    auto field = parseField();
    if (!field) return base::Fail(field.error());
    fields->push_back(std::move(*field));
    // A plain scan is enough here because parseField has already consumed the whitespace behind
    // the field.
    if (scan().tok != COMMA) {
      unscan();
      return fields;
    }
  }
}

base::Result<std::shared_ptr<Field>> Parser::parseField() {
  // The position of the field's first token is noted before parsing, because the operator error
  // points to the start of the field and not to the operator.
  const Pos pos = scanIgnoreWhitespace().pos;
  unscan();

  auto expr = ParseExpr();
  if (!expr) return base::Fail(expr.error());

  // Checked before the alias is read, so a forbidden operator is reported ahead of a malformed AS.
  validateField check;
  Walk(&check, expr->get());
  if (check.foundInvalid) {
    // Positions count from 0 internally and from 1 in messages.
    return base::Fail(fmt::format(
        "invalid operator {} in SELECT clause at line {}, char {}; operator is intended for WHERE clause",
        String(check.badToken), pos.Line + 1, pos.Char + 1));
  }

  auto alias = parseAlias();
  if (!alias) return base::Fail(alias.error());
  consumeWhitespace();
  return std::make_shared<Field>(std::move(*expr), std::move(*alias));
}

// An empty string means no alias, which Field::Name and Field::AppendString both take as absent.
base::Result<std::string> Parser::parseAlias() {
  if (!parseTokenMaybe(AS)) return std::string();
  return parseIdent();
}

base::Result<std::shared_ptr<Sources>> Parser::parseSources() {
  auto sources = std::make_shared<Sources>();
  for (;;) {
    auto source = parseSource();
    if (!source) return base::Fail(source.error());
    sources->push_back(std::move(*source));
    if (!parseTokenMaybe(COMMA)) return sources;
  }
}

// Accepts a name, a regex, or a qualifier followed by a regex. A regex is tried first, since one
// can stand alone without any segments.
base::Result<SourcePtr> Parser::parseSource() {
  auto m = std::make_shared<Measurement>();

  auto re = parseRegex();
  if (!re) return base::Fail(re.error());
  if (*re) {
    m->Regex = std::move(*re);
    return SourcePtr(std::move(m));
  }

  auto segments = parseSegmentedIdents();
  if (!segments) return base::Fail(segments.error());
  std::vector<std::string>& s = *segments;
  // Three segments already include the name, so no regex can follow.
  if (s.size() == 3) {
    m->Database = std::move(s[0]);
    m->RetentionPolicy = std::move(s[1]);
    m->Name = std::move(s[2]);
    return SourcePtr(std::move(m));
  }

  // With fewer segments a regex may still stand in the name's place, as in rp./^c/.
  re = parseRegex();
  if (!re) return base::Fail(re.error());
  m->Regex = std::move(*re);
  // The meaning of the segments depends on the regex. In rp./^c/ the single segment is the
  // retention policy, whereas in cpu it is the name. With two, db.rp./^c/ gives database and
  // policy, and rp.cpu gives policy and name.
  if (s.size() == 1) {
    (m->Regex ? m->RetentionPolicy : m->Name) = std::move(s[0]);
  } else if (m->Regex) {
    m->Database = std::move(s[0]);
    m->RetentionPolicy = std::move(s[1]);
  } else {
    m->RetentionPolicy = std::move(s[0]);
    m->Name = std::move(s[1]);
  }
  return SourcePtr(std::move(m));
}

// A null expression means there is no WHERE clause.
base::Result<ExprPtr> Parser::parseCondition() {
  if (!parseTokenMaybe(WHERE)) return ExprPtr();
  return ParseExpr();
}

// Without GROUP BY the result is an empty list and not null, so code that loops over the
// dimensions needs no special case.
base::Result<std::shared_ptr<Dimensions>> Parser::parseDimensions() {
  auto dimensions = std::make_shared<Dimensions>();
  if (!parseTokenMaybe(GROUP)) return dimensions;
  ScannedToken by = scanIgnoreWhitespace();
  if (by.tok != BY) return base::Fail(expected(by, {"BY"}));
  dimensions->reserve(4);
  for (;;) {
    auto dimension = parseDimension();
    if (!dimension) return base::Fail(dimension.error());
    dimensions->push_back(std::move(*dimension));
    if (scan().tok != COMMA) {
      unscan();
      return dimensions;
    }
  }
}

// No operator check is made here, unlike in parseField. The trailing whitespace is consumed so
// that the comma test in parseDimensions can use a plain scan.
base::Result<std::shared_ptr<Dimension>> Parser::parseDimension() {
  auto expr = ParseExpr();
  if (!expr) return base::Fail(expr.error());
  consumeWhitespace();
  return std::make_shared<Dimension>(std::move(*expr));
}

// Only a call named fill (in any letter case) is read here. Anything else
// is left unread for the caller to judge, and a fill call that does not
// parse is an error: the clause never swallows text it cannot give back.
base::Result<std::pair<FillOption, FillValueType>> Parser::parseFill() {
  using Out = std::pair<FillOption, FillValueType>;
  ScannedToken name = scanIgnoreWhitespace();
  if (name.tok != IDENT || !isFillName(name.lit)) {
    unscan();
    return Out{FillNull, {}};
  }
  // The parenthesis has to follow the name directly: in fill (1) the next token is whitespace, and
  // the word is given back.
  if (scan().tok != LEFTPAREN) {
    // Two tokens were read, so two go back: the one after the name, then the name itself.
    unscan();
    unscan();
    return Out{FillNull, {}};
  }
  auto call = parseCall("fill");
  if (!call) return base::Fail(call.error());

  const std::vector<ExprPtr>& args = (*call)->Args;
  if (args.size() != 1) return base::Fail("fill requires an argument, e.g.: 0, null, none, previous");
  // The words are plain names to the expression reader.
  if (const auto* word = As<VarRef>(args[0]); word != nullptr && word->Type == TypeUnknown) {
    // These words are matched in lower case, though the clause name is not. Quoted forms such as
    // fill("none") arrive as the same references and work too.
    if (word->Val == "none") return Out{FillNone, {}};
    // The same result as having no fill clause, so the two cannot be told apart later.
    if (word->Val == "null") return Out{FillNull, {}};
    if (word->Val == "previous") return Out{FillPrevious, {}};
  }
  // The literal's own type is kept: fill(1.5) stores a double and fill(10) an int64.
  if (auto* n = As<NumberLiteral>(args[0])) return Out{FillNumber, n->Val};
  if (auto* i = As<IntegerLiteral>(args[0])) return Out{FillNumber, i->Val};
  return base::Fail("expected number argument in fill()");
}

// An absent clause gives 0, the value SelectStatement::AppendString treats as not set.
base::Result<std::int64_t> Parser::parseOptionalTokenAndInt(Token tok) {
  if (!parseTokenMaybe(tok)) return std::int64_t{0};
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != INTNUMBER) return base::Fail(expected(t, {"integer"}));
  const std::int64_t n = clampedInt(t.lit);
  // Clamping keeps the sign, so a negative literal too large for int64 is still rejected here.
  if (n < 0) return base::Fail(newParseErrorMessage(fmt::format("{} must be >= 0", String(tok)), t.pos));
  return n;
}

base::Result<std::shared_ptr<SortFields>> Parser::parseOrderBy() {
  if (!parseTokenMaybe(ORDER)) return std::make_shared<SortFields>();
  ScannedToken by = scanIgnoreWhitespace();
  if (by.tok != BY) return base::Fail(expected(by, {"BY"}));
  return parseSortFields();
}

// Reads the list after ORDER BY, which may be a bare direction or the column time with an optional
// direction. In both cases the result holds exactly one field.
base::Result<std::shared_ptr<SortFields>> Parser::parseSortFields() {
  static constexpr const char* kOnlyTime = "only ORDER BY time supported at this time";
  auto fields = std::make_shared<SortFields>();
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok == ASC || t.tok == DESC) {
    // A bare direction leaves the name empty, and SortField::AppendString then writes just the
    // direction.
    fields->push_back(std::make_shared<SortField>("", t.tok == ASC));
  } else if (t.tok == IDENT) {
    // The name goes back so that parseSortField can read it together with its direction.
    unscan();
    auto field = parseSortField();
    if (!field) return base::Fail(field.error());
    if ((*field)->Name != "time") return base::Fail(kOnlyTime);
    fields->push_back(std::move(*field));
  } else {
    return base::Fail(expected(t, {"identifier", "ASC", "DESC"}));
  }

  // Further fields are parsed before the count is judged, so a syntax error in a later one is
  // reported instead of the general message.
  while (parseTokenMaybe(COMMA)) {
    auto field = parseSortField();
    if (!field) return base::Fail(field.error());
    fields->push_back(std::move(*field));
  }
  if (fields->size() > 1) return base::Fail(kOnlyTime);
  return fields;
}

base::Result<std::shared_ptr<SortField>> Parser::parseSortField() {
  auto name = parseIdent();
  if (!name) return base::Fail(name.error());
  ScannedToken t = scanIgnoreWhitespace();
  // A token that is no direction, such as LIMIT, belongs to the next clause and is given back.
  if (t.tok != ASC && t.tok != DESC) unscan();
  // Ascending unless DESC was given, which covers both ASC and a missing direction.
  return std::make_shared<SortField>(std::move(*name), t.tok != DESC);
}

}  // namespace kestrodb::kestroql
