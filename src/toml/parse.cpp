/*
 * Turns TOML text into a table tree in two stages. The text is decoded to code points and matched
 * as a whole; only if that succeeds are the recorded tokens replayed in order into a Builder,
 * which yields the root table. A rejected text is matched again with all rules recorded, just to
 * work out the line for the message. Failures, running out of memory included, come back as error
 * results.
 */
#include "toml/parse.h"

#include <algorithm>

#include <fmt/format.h>

#include "toml/builder.h"
#include "toml/grammar.h"
#include "base/utf8.h"

namespace toml {

namespace {

constexpr char32_t kEndMarker = 0x04;

// The line of a failed match: the greatest line among the begin and end
// positions of the last token of every depth (positions compared with the
// characters' byte offsets; an LF counts on the line it opens).
int64_t FailureLine(const Token* tokens, int count, std::string_view text) {
  std::vector<Token> last;
  std::vector<bool> seen;
  int max_depth = -1;
  for (int i = 0; i < count; ++i) {
    const Token& t = tokens[i];
    const size_t d = static_cast<size_t>(std::max(t.next, 0));
    if (d >= last.size()) {
      last.resize(d + 1);
      seen.resize(d + 1, false);
    }
    // Later tokens overwrite earlier ones, so each depth ends up with the last one in the list,
    // whether or not its alternative was abandoned.
    last[d] = t;
    seen[d] = true;
    max_depth = std::max(max_depth, static_cast<int>(d));
  }
  std::vector<int64_t> positions;
  // Starts one level past the deepest, which has no token and so contributes position 0. That also
  // keeps the list from being empty when there are no tokens.
  for (int d = max_depth + 1; d >= 0; --d) {
    Token t{ruleUnknown, 0, 0, 0};
    if (static_cast<size_t>(d) < last.size() && seen[d]) t = last[d];
    positions.push_back(t.begin);
    positions.push_back(t.end);
  }
  // Sorted so that one pass over the text can serve them all. For "a\nb" with positions 0 and 2,
  // the LF at 1 raises the line to 2 before position 2 is met, giving 2.
  std::sort(positions.begin(), positions.end());
  int64_t line = 1, best = 1;
  size_t j = 0;
  for (size_t i = 0; i < text.size() && j < positions.size();) {
    const base::DecodedRune r = base::DecodeUtf8(text.substr(i));
    if (r.rune == '\n') ++line;
    while (j < positions.size() && positions[j] == static_cast<int64_t>(i)) {
      best = std::max(best, line);
      ++j;
    }
    i += r.size;
  }
  return best;
}

base::Result<std::unique_ptr<ast::Table>> ParseDocument(std::string_view data) {
  if (data.size() > kMaxDocumentSize) {
    return base::Fail(fmt::format("toml: document too large (more than {} bytes)", kMaxDocumentSize));
  }
  auto input = std::make_shared<std::u32string>(base::ToCodePoints(data));
  // Must happen before the Matcher is built, because appending may move the characters it points
  // to. Empty text becomes a lone marker, and a text already ending in the marker gets no second
  // one.
  if (input->empty() || input->back() != kEndMarker) input->push_back(kEndMarker);

  Builder builder(input);
  Matcher m(*input);
  if (!m.Match(/*record_rules=*/false)) {
    // The result is ignored, since this run fails like the first; only its tokens matter.
    Matcher full(*input);
    full.Match(/*record_rules=*/true);
    const int64_t line = std::max<int64_t>(builder.line(), FailureLine(full.tokens(), full.tokens_written(), data));
    if (m.overflow()) return base::Fail(fmt::format("toml: line {}: nesting too deep", line));
    return base::Fail(fmt::format("toml: line {}: parse error", line));
  }

  const Token* tokens = m.tokens();
  const int n = m.token_count();
  // Holds the latest captured range until another replaces it. For a = "x" the replay sees range
  // 0-1, Action5, range 4-7, Action17, range 4-7 again, Action10 and then Action4, which needs no
  // range.
  int begin = 0, end = 0;
  for (int i = 0; i < n; ++i) {
    const Token& t = tokens[i];
    base::Error err;
    switch (t.rule) {
      case rulePegText:
        begin = t.begin;
        end = t.end;
        break;
      case ruleAction1: err = builder.SetTableString(begin, end); break;
      case ruleAction2: err = builder.AddLineCount(begin, end); break;
      case ruleAction3: err = builder.AddLineCount(begin, end); break;
      case ruleAction4: err = builder.AddKeyValue(); break;
      case ruleAction5: err = builder.SetKey(begin, end); break;
      case ruleAction6: err = builder.SetKey(begin, end); break;
      case ruleAction7: err = builder.SetTime(begin, end); break;
      case ruleAction8: err = builder.SetFloat64(begin, end); break;
      case ruleAction9: err = builder.SetInt64(begin, end); break;
      case ruleAction10: err = builder.SetString(begin, end); break;
      case ruleAction11: err = builder.SetBool(begin, end); break;
      case ruleAction12: err = builder.SetArray(begin, end); break;
      case ruleAction13: err = builder.SetTable(begin, end); break;
      case ruleAction14: err = builder.SetArrayTable(begin, end); break;
      case ruleAction15: err = builder.StartInlineTable(); break;
      case ruleAction16: err = builder.EndInlineTable(); break;
      case ruleAction17: err = builder.SetBasicString(begin, end); break;
      case ruleAction18: err = builder.SetMultilineString(); break;
      case ruleAction19: err = builder.AddMultilineBasicBody(begin, end); break;
      case ruleAction20: err = builder.SetLiteralString(begin, end); break;
      case ruleAction21: err = builder.SetMultilineLiteralString(begin, end); break;
      case ruleAction22: err = builder.StartArray(); break;
      case ruleAction23: err = builder.AddArrayVal(); break;
      // Action0 lands here and has no effect.
      default: break;
    }
    // The first error ends the replay, and the half-built tree is not returned.
    if (err) return base::Fail(err);
  }
  return builder.TakeRoot();
}

}  // namespace

base::Result<std::unique_ptr<ast::Table>> Parse(std::string_view data) {
  try {
    return ParseDocument(data);
  } catch (const std::bad_alloc&) {
    return base::Fail("toml: out of memory");
  }
}

}  // namespace toml
