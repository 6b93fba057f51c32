#include "http/client/decode_room.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client/exchange.h"
#include "http/client/reply_budget.h"

namespace http::client {
namespace {

std::string List(const std::string& text) { return "[\"" + text + "\"]"; }

// What a text weighs depends on its length once decoded: escapes count as
// the bytes they stand for, and a text past the 15 bytes a string holds in
// place takes a block of its own (32 bytes up to 23) in the tree and in the
// records.
TEST(DecodeRoom, TextsAreMeasuredAsDecoded) {
  const JSONTree trees[] = {JSONTree::kDocument, JSONTree::kValues};
  for (JSONTree tree : trees) {
    const std::size_t short_text = JSONDecodeBytes(List(std::string(15, 'a')), tree);
    const std::size_t long_text = JSONDecodeBytes(List(std::string(16, 'a')), tree);
    EXPECT_EQ(long_text - short_text, 2u * 32) << static_cast<int>(tree);
    struct Case {
      std::string escaped;
      bool long_text;
    } cases[] = {
        {std::string(20, ' '), true},                     // 20 blanks: a block of 32 still
        {"\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041",
         false},                                                                  // 15 bytes written as 90
        {"\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9", true},     // 8 × 2 bytes
        {"\\ud83d\\ude00\\ud83d\\ude00\\ud83d\\ude00\\ud83d", false},              // 3 × 4 + 2
        {"\\ud83d\\ude00\\ud83d\\ude00\\ud83d\\ude00\\ud83d\\ude00", true},      // 4 × 4
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t\\\"\\\\\\/\\b\\f\\n\\r", false},             // 15 one-byte escapes
    };
    for (const Case& c : cases) {
      EXPECT_EQ(JSONDecodeBytes(List(c.escaped), tree), c.long_text ? long_text : short_text) << c.escaped;
    }
  }
}

// The room grows with what the reply holds, and a list of short names
// weighs many times its text while long names weigh about twice theirs.
TEST(DecodeRoom, ShortNamesWeighMorePerByteThanLongOnes) {
  std::string short_names = "{\"users\":[", long_names = "{\"users\":[";
  for (int i = 0; i < 1000; ++i) {
    short_names += (i ? ",\"u" : "\"u") + std::to_string(i) + "\"";
    long_names += (i ? ",\"" : "\"") + std::string(200, 'n') + std::to_string(i) + "\"";
  }
  short_names += "]}";
  long_names += "]}";
  const double per_short = double(JSONDecodeBytes(short_names, JSONTree::kDocument)) / short_names.size();
  const double per_long = double(JSONDecodeBytes(long_names, JSONTree::kDocument)) / long_names.size();
  EXPECT_GT(per_short, 8.0);
  EXPECT_GT(per_long, 2.0);
  EXPECT_LT(per_long, 3.5);
}

// Whatever a peer sends is measured without a fault, as far as it reads.
TEST(DecodeRoom, AnyTextIsMeasured) {
  const std::string texts[] = {"",        "{",         "}}}]]]",          "[[[[[[",        "\"open",
                               "\"\\",    "\"\\u12",   "[1,2,true,null]", "{\"a\":{\"b\"", "\xff\xfe{\"\x80\":[",
                               ":,:,:,", std::string(10000, '[') + std::string(10000, ']')};
  for (const std::string& t : texts) {
    (void)JSONDecodeBytes(t, JSONTree::kDocument);
    (void)JSONDecodeBytes(t, JSONTree::kValues);
  }
  EXPECT_EQ(JSONDecodeBytes("", JSONTree::kDocument), 0u);
  EXPECT_GT(JSONDecodeBytes("[1,2,3]", JSONTree::kValues), JSONDecodeBytes("[]", JSONTree::kValues));
}

// The room is taken in the calling thread's share: the whole budget, or
// inside an UnregisteredScope the share of the clusters nobody has
// claimed; none is refused with the budget's error, taking nothing. Once
// decoded, only the records' room stays, as long as the thread's keeper;
// without a keeper, or never marked decoded, it all goes back with the room.
TEST(DecodeRoom, HeldInTheCallersShareAndKeptForTheRecords) {
  const std::size_t total = ReplyBudgetTotal(), share = ReplyBudgetUnregistered();
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  body += "]";
  const JSONDecodeMeasure m = MeasureJSONDecoding(body, JSONTree::kDocument);
  const std::size_t need = m.tree + m.records;
  ASSERT_EQ(need, JSONDecodeBytes(body, JSONTree::kDocument));
  ASSERT_GT(m.records, 0u);
  ASSERT_GT(m.tree, m.records);
  SetReplyBudget(need * 4, need - 1);
  {
    auto whole = DecodeRoom::Take("http://meta:8091/role", body, JSONTree::kDocument);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(ReplyBytesHeld(), need);
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 0u);
    UnregisteredScope unclaimed;
    auto refused = DecodeRoom::Take("http://meta:8091/role", body, JSONTree::kDocument);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kErrReplyBudget));
    EXPECT_NE(refused.error().Text().find("http://meta:8091/role"), std::string::npos) << refused.error().Text();
    EXPECT_EQ(ReplyBytesHeld(), need);
  }
  EXPECT_EQ(ReplyBytesHeld(), 0u);

  SetReplyBudget(need * 4, need);
  {
    RecordsKeeper request;
    {
      UnregisteredScope unclaimed;
      auto fits = DecodeRoom::Take("http://meta:8091/role", body, JSONTree::kDocument);
      ASSERT_TRUE(fits.has_value());
      EXPECT_EQ(UnregisteredReplyBytesHeld(), need);
      fits->Decoded();
      EXPECT_EQ(UnregisteredReplyBytesHeld(), m.records);
    }
    EXPECT_EQ(UnregisteredReplyBytesHeld(), m.records);  // the room went, the records stay
    {
      auto undecoded = DecodeRoom::Take("http://meta:8091/role", body, JSONTree::kDocument);
      ASSERT_TRUE(undecoded.has_value());
    }
    EXPECT_EQ(ReplyBytesHeld(), m.records);
  }
  EXPECT_EQ(ReplyBytesHeld(), 0u);
  {
    auto alone = DecodeRoom::Take("http://meta:8091/role", body, JSONTree::kDocument);
    ASSERT_TRUE(alone.has_value());
    alone->Decoded();  // no keeper: nothing stays
    EXPECT_EQ(ReplyBytesHeld(), 0u);
  }
  SetReplyBudget(total, share);
}

}  // namespace
}  // namespace http::client
