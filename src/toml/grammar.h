// The TOML matcher: one function per grammar rule, with backtracking.
//
// `Matcher::Match` runs the document rule over a list of input code points
// that ends in the end marker U+0004. Every rule and text capture that
// matches records a token (rule identifier, begin, end, nesting depth) in a
// growing token list; a rule that fails restores the position, the token
// index and the depth it started with, so its tokens are overwritten later.
// The grammar actions are not run here: the parse driver replays the token
// list once the whole document matched.
//
// Nesting deeper than `kMaxDepth` rules makes the whole match fail with
// `overflow()` set instead of exhausting the stack.
//
// A match either records every token (`Match(true)`, what the failure line
// of a rejected document is computed from) or only the text captures and
// action tokens that the replay reads (`Match(false)`). Both accept exactly
// the same texts and record those tokens identically, so the driver runs the
// lean match first and repeats the full one only for a rejected document.
//
// A Matcher serves one match on one thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <memory>
#include <vector>

namespace toml {

// Rule identifiers, by their index in the table of rule names.
enum Rule : uint8_t {
  ruleUnknown,
  ruleTOML,
  ruleExpression,
  rulenewline,
  rulews,
  rulewsnl,
  rulecomment,
  rulekeyval,
  rulekey,
  rulebareKey,
  rulequotedKey,
  ruleval,
  ruletable,
  rulestdTable,
  rulearrayTable,
  ruleinlineTable,
  ruleinlineTableKeyValues,
  ruletableKey,
  ruletableKeySep,
  ruleinlineTableValSep,
  ruleinteger,
  ruleint,
  rulefloat,
  rulefrac,
  ruleexp,
  rulestring,
  rulebasicString,
  rulebasicChar,
  ruleescaped,
  rulebasicUnescaped,
  ruleescape,
  rulemlBasicString,
  rulemlBasicBody,
  ruleliteralString,
  ruleliteralChar,
  rulemlLiteralString,
  rulemlLiteralBody,
  rulemlLiteralChar,
  rulehexdigit,
  rulehexQuad,
  ruleboolean,
  ruledateFullYear,
  ruledateMonth,
  ruledateMDay,
  ruletimeHour,
  ruletimeMinute,
  ruletimeSecond,
  ruletimeSecfrac,
  ruletimeNumoffset,
  ruletimeOffset,
  rulepartialTime,
  rulefullDate,
  rulefullTime,
  ruledatetime,
  ruledigit,
  ruledigitDual,
  ruledigitQuad,
  rulearray,
  rulearrayValues,
  rulearraySep,
  ruleAction0,
  rulePegText,
  ruleAction1,
  ruleAction2,
  ruleAction3,
  ruleAction4,
  ruleAction5,
  ruleAction6,
  ruleAction7,
  ruleAction8,
  ruleAction9,
  ruleAction10,
  ruleAction11,
  ruleAction12,
  ruleAction13,
  ruleAction14,
  ruleAction15,
  ruleAction16,
  ruleAction17,
  ruleAction18,
  ruleAction19,
  ruleAction20,
  ruleAction21,
  ruleAction22,
  ruleAction23,
  rulePre_,
  rule_In_,
  rule_Suf,
};

// The name of a rule identifier ("TOML", "PegText", "Action4").
std::string_view RuleName(Rule r);

// Trivial on purpose: the token list is grown without clearing.
struct Token {
  Rule rule;
  int32_t begin;  // first code point matched
  int32_t end;    // one past the last
  int32_t next;   // nesting depth at recording
};

class Matcher {
 public:
  static constexpr int kMaxDepth = 3000;
  // The token list starts with room for about one token per input character
  // (at most this many) and doubles whenever it is full.
  static constexpr size_t kInitialTokens = 32767;

  // `buffer` ends in the end marker and outlives the matcher.
  explicit Matcher(std::u32string_view buffer);

  // Matches the whole document. On success `tokens()[0, token_count())` holds
  // the tokens in replay order; on failure `tokens()[0, tokens_written())`
  // is the list as the matcher left it, stale tokens of abandoned
  // alternatives included (every slot past it was never written).
  bool Match(bool record_rules = true);

  const Token* tokens() const { return tokens_.get(); }
  int token_count() const { return token_index_; }
  int tokens_written() const { return high_water_; }
  bool overflow() const { return overflow_; }

 private:
  struct State {
    int pos, ti, depth;
  };
  State Save() const { return {pos_, token_index_, depth_}; }
  void Restore(State s) {
    pos_ = s.pos;
    token_index_ = s.ti;
    depth_ = s.depth;
  }
  void Add(Rule r, int begin);

  template <class F>
  bool RuleOf(Rule id, F&& body);
  template <class F>
  bool Capture(F&& e);
  template <class F>
  void Optional(F&& e);
  template <class F>
  void Many(F&& e);
  void Act(Rule id) { Add(id, pos_); }

  char32_t Cur() const { return buf_[pos_]; }
  bool Char(char32_t c) {
    if (buf_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Str(std::u32string_view s);
  bool AtEnd() const { return pos_ == end_marker_; }

  bool TOML();
  bool Expression();
  bool newline();
  bool ws();
  bool wsnl();
  bool comment();
  bool keyval();
  bool key();
  bool bareKey();
  bool quotedKey();
  bool val();
  bool table();
  bool stdTable();
  bool arrayTable();
  bool inlineTable();
  bool inlineTableKeyValues();
  bool tableKey();
  bool tableKeySep();
  bool inlineTableValSep();
  bool integer();
  bool int_();
  bool float_();
  bool frac();
  bool exp();
  bool string();
  bool basicString();
  bool basicChar();
  bool escaped();
  bool basicUnescaped();
  bool escape();
  bool mlBasicString();
  bool mlBasicBody();
  bool literalString();
  bool literalChar();
  bool mlLiteralString();
  bool mlLiteralBody();
  bool mlLiteralChar();
  bool hexdigit();
  bool hexQuad();
  bool boolean();
  bool digitRule(Rule id);  // dateFullYear & co: a digit rule of a fixed width
  bool timeSecfrac();
  bool timeNumoffset();
  bool timeOffset();
  bool partialTime();
  bool fullDate();
  bool fullTime();
  bool datetime();
  bool digit();
  bool digitDual();
  bool digitQuad();
  bool array();
  bool arrayValues();
  bool arraySep();
  bool digitsWithUnderscores();

  const char32_t* buf_;
  int end_marker_;  // index of the final end marker
  int pos_ = 0;
  int token_index_ = 0;
  int depth_ = 0;
  bool overflow_ = false;
  bool record_rules_ = true;
  int high_water_ = 0;  // slots [0, high_water_) have been written
  size_t capacity_ = 0;
  struct Free {
    void operator()(Token* p) const;
  };
  std::unique_ptr<Token, Free> tokens_;
};

}  // namespace toml
