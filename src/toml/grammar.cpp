/*
 * Recognises a TOML text by recursive descent and leaves a flat token list instead of a tree.
 * Match enters TOML, which calls down through the rule functions; they all read and move the same
 * position, token index and depth. RuleOf wraps the rules, rewinding on failure and recording on
 * success, while Capture and Act add the text ranges and action marks for a later replay.
 * Alternatives are tried in turn and the first match wins, so their order is part of the grammar.
 * Scans test no length: the end marker is in no character class and stops them.
 */
#include "toml/grammar.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace toml {

namespace {

// Indexed by the Rule value, so the names must stand in the order of the enum: rulePegText is 61,
// and entry 61 has to be "PegText".
constexpr std::string_view kRuleNames[] = {
    "Unknown",      "TOML",          "Expression",     "newline",         "ws",
    "wsnl",         "comment",       "keyval",         "key",             "bareKey",
    "quotedKey",    "val",           "table",          "stdTable",        "arrayTable",
    "inlineTable",  "inlineTableKeyValues", "tableKey", "tableKeySep",    "inlineTableValSep",
    "integer",      "int",           "float",          "frac",            "exp",
    "string",       "basicString",   "basicChar",      "escaped",         "basicUnescaped",
    "escape",       "mlBasicString", "mlBasicBody",    "literalString",   "literalChar",
    "mlLiteralString", "mlLiteralBody", "mlLiteralChar", "hexdigit",      "hexQuad",
    "boolean",      "dateFullYear",  "dateMonth",      "dateMDay",        "timeHour",
    "timeMinute",   "timeSecond",    "timeSecfrac",    "timeNumoffset",   "timeOffset",
    "partialTime",  "fullDate",      "fullTime",       "datetime",        "digit",
    "digitDual",    "digitQuad",     "array",          "arrayValues",     "arraySep",
    "Action0",      "PegText",       "Action1",        "Action2",         "Action3",
    "Action4",      "Action5",       "Action6",        "Action7",         "Action8",
    "Action9",      "Action10",      "Action11",       "Action12",        "Action13",
    "Action14",     "Action15",      "Action16",       "Action17",        "Action18",
    "Action19",     "Action20",      "Action21",       "Action22",        "Action23",
    "Pre_",         "_In_",          "_Suf",
};
// Catches a missing or extra name, but not two that are swapped.
static_assert(std::size(kRuleNames) == 88);

inline bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// The enum is stored in a byte and can hold values past the table; those yield "Unknown" instead
// of an out-of-bounds read.
std::string_view RuleName(Rule r) { return r < std::size(kRuleNames) ? kRuleNames[r] : "Unknown"; }

// The list comes from malloc and grows by realloc, so it has to go back through free, not delete.
void Matcher::Free::operator()(Token* p) const { std::free(p); }

// The buffer must hold at least the end marker, or the marker index becomes -1. Capacity is one
// slot per character plus 16, kept between 64 and kInitialTokens: 10 characters give 64, 1000 give
// 1016, 100000 give 32767. The malloc reads capacity_, which works because the class declares
// capacity_ before tokens_.
Matcher::Matcher(std::u32string_view buffer)
    : buf_(buffer.data()),
      end_marker_(static_cast<int>(buffer.size()) - 1),
      capacity_(std::clamp<size_t>(buffer.size() + 16, 64, kInitialTokens)),
      tokens_(static_cast<Token*>(std::malloc(capacity_ * sizeof(Token)))) {
  if (!tokens_) throw std::bad_alloc();
}

void Matcher::Add(Rule r, int begin) {
  if (static_cast<size_t>(token_index_) >= capacity_) {
    // Doubles the list; the tokens already recorded are kept.
    Token* grown = static_cast<Token*>(std::realloc(tokens_.get(), capacity_ * 2 * sizeof(Token)));
    // A failed realloc leaves the old block valid and still owned by tokens_, so throwing here
    // does not leak it.
    if (!grown) throw std::bad_alloc();
    (void)tokens_.release();
    // realloc has already disposed of the old block, which is why tokens_ gave up its pointer
    // first; reset alone would free it a second time.
    tokens_.reset(grown);
    capacity_ *= 2;
  }
  tokens_.get()[token_index_] = Token{r, begin, pos_, depth_};
  ++token_index_;
  // A rewind lowers token_index_ but not this mark, which keeps the extent of the abandoned tokens
  // known.
  if (token_index_ > high_water_) high_water_ = token_index_;
}

template <class F>
inline bool Matcher::RuleOf(Rule id, F&& body) {
  // Once the depth limit is hit, each further rule fails at once, so the match unwinds without
  // exploring other alternatives.
  if (overflow_) return false;
  const State s = Save();
  const int begin = pos_;
  // Captures raise the same counter, but only rules test it against the limit.
  if (++depth_ > kMaxDepth) {
    overflow_ = true;
    Restore(s);
    return false;
  }
  if (!body()) {
    // Undoes whatever part of the body matched, so a rule body can simply return false halfway
    // through a sequence.
    Restore(s);
    return false;
  }
  // The level is dropped before recording, so a token carries the depth at which its rule was
  // entered: 0 for TOML, 1 for an Expression directly in it. Depth is counted even when rules are
  // not recorded, which makes both modes overflow at the same point.
  --depth_;
  if (record_rules_) Add(id, begin);
  return true;
}

template <class F>
inline bool Matcher::Capture(F&& e) {
  const int begin = pos_;
  ++depth_;
  // Returns with the extra level still counted. The caller must restore a saved state or fail its
  // own rule, which does it in RuleOf; otherwise later tokens would sit one level too deep.
  if (!e()) return false;
  --depth_;
  // Added after the tokens of the body, so with nested captures the outer range comes last and is
  // the one the next action reads.
  Add(rulePegText, begin);
  return true;
}

template <class F>
inline void Matcher::Optional(F&& e) {
  const State s = Save();
  // The body may have consumed input or left a level counted before it failed, so the state is
  // rewound and the match goes on as if it had not been tried.
  if (!e()) Restore(s);
}

template <class F>
inline void Matcher::Many(F&& e) {
  for (;;) {
    // Saved anew for each round, so a failing round is undone while the earlier ones stay. A body
    // has to consume at least one character when it succeeds, or the loop would not end.
    const State s = Save();
    if (!e()) {
      Restore(s);
      return;
    }
  }
}

bool Matcher::Str(std::u32string_view s) {
  for (char32_t c : s) {
    // On a mismatch pos_ stays behind the characters that did match, so the caller has to rewind.
    if (buf_[pos_] != c) return false;
    ++pos_;
  }
  return true;
}

bool Matcher::Match(bool record_rules) {
  record_rules_ = record_rules;
  pos_ = 0;
  token_index_ = 0;
  depth_ = 0;
  high_water_ = 0;
  overflow_ = false;
  // Optional and repeated parts turn an inner failure into success, so the overflow flag is
  // checked apart from the result.
  return TOML() && !overflow_;
}

// TOML <- Expression (newline Expression)* newline? !. Action0
bool Matcher::TOML() {
  return RuleOf(ruleTOML, [&] {
    // Expression also matches nothing at all, so an empty document is accepted.
    if (!Expression()) return false;
    Many([&] { return newline() && Expression(); });
    Optional([&] { return newline(); });
    // Compares positions, not characters, so an end marker inside the text does not count as the
    // end. Malformed input usually surfaces here: Expression falls back to an empty match and
    // leaves the bad text unread.
    if (!AtEnd()) return false;
    Act(ruleAction0);
    return true;
  });
}

// Expression <- < ws table ws comment? (wsnl keyval ws comment?)* > Action1
//             / ws keyval ws comment? / ws comment?
bool Matcher::Expression() {
  return RuleOf(ruleExpression, [&] {
    const State s = Save();
    // The capture spans the header and the key-values below it. Their own tokens are recorded
    // first, so the replay handles the header and each pair before Action1 gets the range of the
    // whole section.
    if (Capture([&] {
          ws();
          if (!table()) return false;
          ws();
          Optional([&] { return comment(); });
          // If no keyval follows, the round is rewound, line breaks included, so that TOML can
          // match them. In "[a]\nx = 1\n[b]" the second line break is given back and [b] starts a
          // new Expression. A comment-only line ends the section in the same way, and pairs after
          // it match as Expressions of their own.
          Many([&] {
            if (!wsnl() || !keyval()) return false;
            ws();
            Optional([&] { return comment(); });
            return true;
          });
          return true;
        })) {
      Act(ruleAction1);
      return true;
    }
    // Needed for the depth as well as the position, since the failed capture left its level
    // counted.
    Restore(s);
    ws();
    if (keyval()) {
      ws();
      Optional([&] { return comment(); });
      return true;
    }
    Restore(s);
    ws();
    Optional([&] { return comment(); });
    return true;
  });
}

// newline <- < [\r\n]+ > Action2
bool Matcher::newline() {
  return RuleOf(rulenewline, [&] {
    // Takes a whole run of line breaks as one range: "\r\n\r\n" gives a single Action2 over four
    // characters.
    if (!Capture([&] {
          if (Cur() != '\r' && Cur() != '\n') return false;
          while (Cur() == '\r' || Cur() == '\n') ++pos_;
          return true;
        }))
      return false;
    Act(ruleAction2);
    return true;
  });
}

// ws <- [ \t]*
bool Matcher::ws() {
  return RuleOf(rulews, [&] {
    while (Cur() == ' ' || Cur() == '\t') ++pos_;
    // Succeeds on no blanks too, which is why callers ignore the result.
    return true;
  });
}

// wsnl <- ([\t ] / < [\r\n] > Action3)*
bool Matcher::wsnl() {
  return RuleOf(rulewsnl, [&] {
    for (;;) {
      char32_t c = Cur();
      if (c == '\t' || c == ' ') {
        ++pos_;
      } else if (c == '\r' || c == '\n') {
        // Captures one character at a time, so Action3 is replayed once for each CR or LF, unlike
        // the runs of newline.
        Capture([&] {
          ++pos_;
          return true;
        });
        Act(ruleAction3);
      } else {
        return true;
      }
    }
  });
}

// comment <- '#' < [\t -\U0010FFFF]* >
bool Matcher::comment() {
  return RuleOf(rulecomment, [&] {
    if (!Char('#')) return false;
    // No action reads this range; the next capture replaces it before one could.
    return Capture([&] {
      for (;;) {
        char32_t c = Cur();
        if (c == '\t' || (c >= 0x20 && c <= 0x10FFFF)) {
          ++pos_;
        } else {
          return true;
        }
      }
    });
  });
}

// keyval <- key ws '=' ws val Action4
bool Matcher::keyval() {
  return RuleOf(rulekeyval, [&] {
    if (!key()) return false;
    ws();
    if (!Char('=')) return false;
    ws();
    if (!val()) return false;
    // Comes after the actions of the key and of the value, so both have been replayed when the
    // pair is added.
    Act(ruleAction4);
    return true;
  });
}

// key <- bareKey / quotedKey
bool Matcher::key() {
  return RuleOf(rulekey, [&] {
    const State s = Save();
    if (bareKey()) return true;
    Restore(s);
    return quotedKey();
  });
}

// bareKey <- < [0-9A-Za-z\-_]+ > Action5
bool Matcher::bareKey() {
  return RuleOf(rulebareKey, [&] {
    auto bare = [](char32_t c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    if (!Capture([&] {
          // The first character is tested apart because the loop below would also accept an empty
          // key.
          if (!bare(Cur())) return false;
          while (bare(Cur())) ++pos_;
          return true;
        }))
      return false;
    Act(ruleAction5);
    return true;
  });
}

// quotedKey <- '"' < basicChar+ > '"' Action6
bool Matcher::quotedKey() {
  return RuleOf(rulequotedKey, [&] {
    // The quotes stay outside the captured range, and at least one character is required, so "" is
    // no key.
    if (!Char('"')) return false;
    if (!Capture([&] {
          if (!basicChar()) return false;
          Many([&] { return basicChar(); });
          return true;
        }))
      return false;
    if (!Char('"')) return false;
    Act(ruleAction6);
    return true;
  });
}

// val <- < datetime > Action7 / < float > Action8 / < integer > Action9
//      / < string > Action10 / < boolean > Action11 / < array > Action12
//      / inlineTable
// The alternatives after the first three begin with distinct characters, so
// the current character picks the one to try; an alternative skipped this way
// would have failed on its first character without recording a token.
bool Matcher::val() {
  return RuleOf(ruleval, [&] {
    const char32_t c = Cur();
    const State s = Save();
    if (IsDigit(c) || c == '+' || c == '-') {
      // Longer forms go first. On 1.5 the integer rule would succeed with 1 and strand ".5"; on a
      // date it would stop after the year. A sign rules out a datetime, so that attempt is
      // skipped.
      if (IsDigit(c)) {
        if (Capture([&] { return datetime(); })) {
          Act(ruleAction7);
          return true;
        }
        // The failed rule has already rewound the position; what remains to undo is the level
        // added by Capture.
        Restore(s);
      }
      if (Capture([&] { return float_(); })) {
        Act(ruleAction8);
        return true;
      }
      Restore(s);
      if (Capture([&] { return integer(); })) {
        Act(ruleAction9);
        return true;
      }
      return false;
    }
    switch (c) {
      case '"':
      case '\'':
        // This range includes the quotes and follows the tokens of the string rule itself, so
        // Action10 is replayed after the action for the particular kind of string.
        if (!Capture([&] { return string(); })) return false;
        Act(ruleAction10);
        return true;
      case 't':
      case 'f':
        if (!Capture([&] { return boolean(); })) return false;
        Act(ruleAction11);
        return true;
      case '[':
        if (!Capture([&] { return array(); })) return false;
        Act(ruleAction12);
        return true;
      case '{':
        // Not captured, because the actions that open and close an inline table take no range.
        return inlineTable();
      default:
        return false;
    }
  });
}

// table <- stdTable / arrayTable
bool Matcher::table() {
  return RuleOf(ruletable, [&] {
    const State s = Save();
    // On "[[a]]" this reads one bracket, finds no key at the second and fails, which leads to
    // arrayTable.
    if (stdTable()) return true;
    Restore(s);
    return arrayTable();
  });
}

// stdTable <- '[' ws < tableKey > ws ']' Action13
bool Matcher::stdTable() {
  return RuleOf(rulestdTable, [&] {
    if (!Char('[')) return false;
    ws();
    if (!Capture([&] { return tableKey(); })) return false;
    ws();
    if (!Char(']')) return false;
    Act(ruleAction13);
    return true;
  });
}

// arrayTable <- '[[' ws < tableKey > ws ']]' Action14
bool Matcher::arrayTable() {
  return RuleOf(rulearrayTable, [&] {
    if (!Str(U"[[")) return false;
    ws();
    if (!Capture([&] { return tableKey(); })) return false;
    ws();
    if (!Str(U"]]")) return false;
    Act(ruleAction14);
    return true;
  });
}

// inlineTable <- '{' Action15 ws inlineTableKeyValues ws '}' Action16
bool Matcher::inlineTable() {
  return RuleOf(ruleinlineTable, [&] {
    if (!Char('{')) return false;
    // Recorded before the pairs so that the replay opens the table first. If the closing brace is
    // missing, this token is dropped along with the rest.
    Act(ruleAction15);
    ws();
    if (!inlineTableKeyValues()) return false;
    ws();
    if (!Char('}')) return false;
    Act(ruleAction16);
    return true;
  });
}

// inlineTableKeyValues <- (keyval inlineTableValSep?)*
bool Matcher::inlineTableKeyValues() {
  return RuleOf(ruleinlineTableKeyValues, [&] {
    Many([&] {
      if (!keyval()) return false;
      // A comma after the last pair is consumed here as well; the next round then finds no key and
      // ends the list.
      Optional([&] { return inlineTableValSep(); });
      return true;
    });
    return true;
  });
}

// tableKey <- key (tableKeySep key)*
bool Matcher::tableKey() {
  return RuleOf(ruletableKey, [&] {
    if (!key()) return false;
    // A separator that finds no dot gives its blanks back, so for "[a . b ]" the captured key is
    // "a . b" without the trailing blank.
    Many([&] { return tableKeySep() && key(); });
    return true;
  });
}

// tableKeySep <- ws '.' ws
bool Matcher::tableKeySep() {
  return RuleOf(ruletableKeySep, [&] {
    ws();
    if (!Char('.')) return false;
    ws();
    return true;
  });
}

// inlineTableValSep <- ws ',' ws
bool Matcher::inlineTableValSep() {
  return RuleOf(ruleinlineTableValSep, [&] {
    ws();
    if (!Char(',')) return false;
    ws();
    return true;
  });
}

// integer <- [\-+]? int
bool Matcher::integer() {
  return RuleOf(ruleinteger, [&] {
    if (Cur() == '-' || Cur() == '+') ++pos_;
    return int_();
  });
}

// (digit / '_' digit)* : the continuation of a digit run
bool Matcher::digitsWithUnderscores() {
  int n = 0;
  // An underscore counts only with a digit behind it: "1_000" is taken whole, while for "1_" the
  // round is rewound and the underscore stays unread. The run may be empty, so callers that need a
  // digit must check for it themselves.
  Many([&] {
    const State s = Save();
    if (digit()) return true;
    Restore(s);
    return Char('_') && digit();
  });
  (void)n;
  return true;
}

// int <- [1-9] (digit / '_' digit)+ / digit
bool Matcher::int_() {
  return RuleOf(ruleint, [&] {
    const State s = Save();
    if (Cur() >= '1' && Cur() <= '9') {
      ++pos_;
      const int after_lead = pos_;
      digitsWithUnderscores();
      // A nonzero lead needs at least one more digit here. For "42" the run advances past the 4
      // and matches; for "7" it does not, and the single-digit alternative takes over. "012" also
      // goes there, matches just the 0 and leaves "12" unread.
      if (pos_ > after_lead) return true;
    }
    Restore(s);
    return digit();
  });
}

// float <- integer (frac exp? / frac? exp)
bool Matcher::float_() {
  return RuleOf(rulefloat, [&] {
    if (!integer()) return false;
    const State s = Save();
    if (frac()) {
      Optional([&] { return exp(); });
      return true;
    }
    // Reached by numbers without a fraction: "1e5" matches through exp, while plain "1" fails here
    // and is left to the integer attempt in val.
    Restore(s);
    Optional([&] { return frac(); });
    return exp();
  });
}

// frac <- '.' digit (digit / '_' digit)*
bool Matcher::frac() {
  return RuleOf(rulefrac, [&] {
    if (!Char('.')) return false;
    if (!digit()) return false;
    digitsWithUnderscores();
    return true;
  });
}

// exp <- [eE] [\-+]? digit (digit / '_' digit)*
bool Matcher::exp() {
  return RuleOf(ruleexp, [&] {
    if (Cur() != 'e' && Cur() != 'E') return false;
    ++pos_;
    if (Cur() == '-' || Cur() == '+') ++pos_;
    // Uses digit and not int_, so leading zeros are fine in an exponent, as in "1e06".
    if (!digit()) return false;
    digitsWithUnderscores();
    return true;
  });
}

// string <- mlLiteralString / literalString / mlBasicString / basicString
bool Matcher::string() {
  return RuleOf(rulestring, [&] {
    const State s = Save();
    // Called by val on a quote only, so anything but a single quote means a double one. The triple
    // forms go first because the short forms would read the opening three quotes as an empty
    // string plus a stray quote.
    if (Cur() == '\'') {
      if (mlLiteralString()) return true;
      Restore(s);
      return literalString();
    }
    if (mlBasicString()) return true;
    Restore(s);
    return basicString();
  });
}

// basicString <- < '"' basicChar* '"' > Action17
bool Matcher::basicString() {
  return RuleOf(rulebasicString, [&] {
    // Here the quotes are part of the captured range, unlike in quotedKey and literalString.
    if (!Capture([&] {
          if (!Char('"')) return false;
          Many([&] { return basicChar(); });
          return Char('"');
        }))
      return false;
    Act(ruleAction17);
    return true;
  });
}

// basicChar <- basicUnescaped / escaped
bool Matcher::basicChar() {
  return RuleOf(rulebasicChar, [&] {
    if (Cur() == '\\') return escaped();
    return basicUnescaped();
  });
}

// escaped <- escape ([btnfr"/\\] / 'u' hexQuad / 'U' hexQuad hexQuad)
bool Matcher::escaped() {
  return RuleOf(ruleescaped, [&] {
    if (!escape()) return false;
    switch (Cur()) {
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
      case '"':
      case '/':
      case '\\':
        ++pos_;
        return true;
      case 'u':
        ++pos_;
        return hexQuad();
      case 'U':
        ++pos_;
        // Eight digits, matched as two groups of four. The value they spell is not checked here.
        return hexQuad() && hexQuad();
      default:
        return false;
    }
  });
}

// basicUnescaped <- [ -!#-\[\]-\U0010FFFF]
bool Matcher::basicUnescaped() {
  return RuleOf(rulebasicUnescaped, [&] {
    const char32_t c = Cur();
    // The lower bound also refuses tab, line breaks and the end marker; literalChar, by contrast,
    // lets tab through.
    if (c < 0x20 || c == '"' || c == '\\' || c > 0x10FFFF) return false;
    ++pos_;
    return true;
  });
}

// escape <- '\\'
bool Matcher::escape() {
  return RuleOf(ruleescape, [&] { return Char('\\'); });
}

// mlBasicString <- '"""' mlBasicBody '"""' Action18
bool Matcher::mlBasicString() {
  return RuleOf(rulemlBasicString, [&] {
    if (!Str(U"\"\"\"")) return false;
    if (!mlBasicBody()) return false;
    if (!Str(U"\"\"\"")) return false;
    // Takes no range, because the text has already been delivered piece by piece through Action19.
    Act(ruleAction18);
    return true;
  });
}

// mlBasicBody <- (< basicChar / newline > Action19 / escape newline wsnl)*
bool Matcher::mlBasicBody() {
  return RuleOf(rulemlBasicBody, [&] {
    Many([&] {
      const State s = Save();
      // One character or one run of line breaks per round. A line break records its own range and
      // Action2 first, then this outer range and Action19, so it counts as a line and as text.
      if (Capture([&] {
            const State s2 = Save();
            if (basicChar()) return true;
            Restore(s2);
            return newline();
          })) {
        Act(ruleAction19);
        return true;
      }
      Restore(s);
      // A backslash before a line break gets here because escaped does not accept it. The break
      // and the blank space after it are matched without Action19, so they add lines but no text.
      return escape() && newline() && wsnl();
    });
    return true;
  });
}

// literalString <- "'" < literalChar* > "'" Action20
bool Matcher::literalString() {
  return RuleOf(ruleliteralString, [&] {
    if (!Char('\'')) return false;
    if (!Capture([&] {
          Many([&] { return literalChar(); });
          return true;
        }))
      return false;
    if (!Char('\'')) return false;
    Act(ruleAction20);
    return true;
  });
}

// literalChar <- [\t -&(-\U0010FFFF]
bool Matcher::literalChar() {
  return RuleOf(ruleliteralChar, [&] {
    const char32_t c = Cur();
    if (!(c == '\t' || (c >= 0x20 && c <= 0x10FFFF)) || c == '\'') return false;
    ++pos_;
    return true;
  });
}

// mlLiteralString <- "'''" < mlLiteralBody > "'''" Action21
bool Matcher::mlLiteralString() {
  return RuleOf(rulemlLiteralString, [&] {
    if (!Str(U"'''")) return false;
    // Line breaks in the body record ranges of their own, but this one comes after them, so
    // Action21 reads the whole body.
    if (!Capture([&] { return mlLiteralBody(); })) return false;
    if (!Str(U"'''")) return false;
    Act(ruleAction21);
    return true;
  });
}

// mlLiteralBody <- (!"'''" (mlLiteralChar / newline))*
bool Matcher::mlLiteralBody() {
  return RuleOf(rulemlLiteralBody, [&] {
    Many([&] {
      {
        // mlLiteralChar accepts a single quote, so without this look-ahead it would swallow the
        // closing three. The state is restored on either outcome, since a failed Str may have
        // moved past one or two quotes.
        const State s = Save();
        const bool three = Str(U"'''");
        Restore(s);
        if (three) return false;
      }
      const State s = Save();
      if (mlLiteralChar()) return true;
      Restore(s);
      return newline();
    });
    return true;
  });
}

// mlLiteralChar <- [\t -\U0010FFFF]
bool Matcher::mlLiteralChar() {
  return RuleOf(rulemlLiteralChar, [&] {
    const char32_t c = Cur();
    if (!(c == '\t' || (c >= 0x20 && c <= 0x10FFFF))) return false;
    ++pos_;
    return true;
  });
}

// hexdigit <- [0-9A-Fa-f]
bool Matcher::hexdigit() {
  return RuleOf(rulehexdigit, [&] {
    const char32_t c = Cur();
    if (IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
      ++pos_;
      return true;
    }
    return false;
  });
}

// hexQuad <- hexdigit hexdigit hexdigit hexdigit
bool Matcher::hexQuad() {
  return RuleOf(rulehexQuad, [&] { return hexdigit() && hexdigit() && hexdigit() && hexdigit(); });
}

// boolean <- 'true' / 'false'
bool Matcher::boolean() {
  return RuleOf(ruleboolean, [&] {
    const State s = Save();
    if (Str(U"true")) return true;
    Restore(s);
    return Str(U"false");
  });
}

bool Matcher::digitRule(Rule id) {
  // Four digits for the year, two for the other fields. Only the width is checked, so a month of
  // 13 matches.
  return RuleOf(id, [&] { return id == ruledateFullYear ? digitQuad() : digitDual(); });
}

// timeSecfrac <- '.' digit+
bool Matcher::timeSecfrac() {
  return RuleOf(ruletimeSecfrac, [&] {
    if (!Char('.')) return false;
    if (!digit()) return false;
    Many([&] { return digit(); });
    return true;
  });
}

// timeNumoffset <- [\-+] timeHour ':' timeMinute
bool Matcher::timeNumoffset() {
  return RuleOf(ruletimeNumoffset, [&] {
    if (Cur() != '-' && Cur() != '+') return false;
    ++pos_;
    return digitRule(ruletimeHour) && Char(':') && digitRule(ruletimeMinute);
  });
}

// timeOffset <- 'Z' / timeNumoffset
bool Matcher::timeOffset() {
  return RuleOf(ruletimeOffset, [&] {
    if (Char('Z')) return true;
    return timeNumoffset();
  });
}

// partialTime <- timeHour ':' timeMinute ':' timeSecond timeSecfrac?
bool Matcher::partialTime() {
  return RuleOf(rulepartialTime, [&] {
    if (!(digitRule(ruletimeHour) && Char(':') && digitRule(ruletimeMinute) && Char(':') &&
          digitRule(ruletimeSecond)))
      return false;
    Optional([&] { return timeSecfrac(); });
    return true;
  });
}

// fullDate <- dateFullYear '-' dateMonth '-' dateMDay
bool Matcher::fullDate() {
  return RuleOf(rulefullDate, [&] {
    return digitRule(ruledateFullYear) && Char('-') && digitRule(ruledateMonth) && Char('-') &&
           digitRule(ruledateMDay);
  });
}

// fullTime <- partialTime timeOffset
bool Matcher::fullTime() {
  // The offset is not optional: a time without Z or a numeric offset is no fullTime.
  return RuleOf(rulefullTime, [&] { return partialTime() && timeOffset(); });
}

// datetime <- fullDate 'T' fullTime
bool Matcher::datetime() {
  // A plain number fails early: "1234" passes as a year, misses the '-', and val goes on to float
  // and integer.
  return RuleOf(ruledatetime, [&] { return fullDate() && Char('T') && fullTime(); });
}

// digit <- [0-9]
bool Matcher::digit() {
  return RuleOf(ruledigit, [&] {
    if (!IsDigit(Cur())) return false;
    ++pos_;
    return true;
  });
}

// digitDual <- digit digit
bool Matcher::digitDual() {
  return RuleOf(ruledigitDual, [&] { return digit() && digit(); });
}

// digitQuad <- digitDual digitDual
bool Matcher::digitQuad() {
  return RuleOf(ruledigitQuad, [&] { return digitDual() && digitDual(); });
}

// array <- '[' Action22 wsnl arrayValues wsnl ']'
bool Matcher::array() {
  return RuleOf(rulearray, [&] {
    if (!Char('[')) return false;
    // Recorded before the elements so that the replay starts the array first; Action12 in val
    // follows after the closing bracket.
    Act(ruleAction22);
    if (!wsnl()) return false;
    if (!arrayValues()) return false;
    if (!wsnl()) return false;
    return Char(']');
  });
}

// arrayValues <- (val Action23 arraySep? (comment? newline)?)*
bool Matcher::arrayValues() {
  return RuleOf(rulearrayValues, [&] {
    Many([&] {
      if (!val()) return false;
      // Follows the actions of the value itself, so a nested array is complete before it is added
      // to the outer one.
      Act(ruleAction23);
      Optional([&] { return arraySep(); });
      // The comment is taken only together with the line break after it; without one, both are
      // rewound.
      Optional([&] {
        Optional([&] { return comment(); });
        return newline();
      });
      return true;
    });
    return true;
  });
}

// arraySep <- ws ',' wsnl
bool Matcher::arraySep() {
  return RuleOf(rulearraySep, [&] {
    ws();
    if (!Char(',')) return false;
    return wsnl();
  });
}

}  // namespace toml
