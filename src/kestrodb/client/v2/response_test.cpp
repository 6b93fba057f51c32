/*
 * Feeds literal reply bodies to DecodeResponse and checks the three possible outcomes: a filled
 * Response, a reply that carries an error of its own, and a body that cannot be decoded. The cases
 * also pin the exact wording of type errors, so renaming a type or field in the decoder's messages
 * breaks them.
 */
#include "kestrodb/client/v2/response.h"

#include <gtest/gtest.h>

namespace kestrodb::client::v2 {
namespace {

using models::Value;

TEST(Response, DecodesADataNodeReply) {
  // The body also covers two tolerated extras: the unknown member "statement_id" and a newline
  // after the JSON value.
  auto resp = DecodeResponse(
      R"({"results":[{"statement_id":0,"series":[{"name":"shard","columns":["time","diskBytes"],"values":[[0,1024]]}],)"
      R"("messages":[{"level":"warning","text":"deprecated"}]}]})"
      "\n");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  ASSERT_EQ(resp->Results.size(), 1u);
  const Result& r = resp->Results[0];
  ASSERT_EQ(r.Series.size(), 1u);
  EXPECT_EQ(r.Series[0].Name, "shard");
  EXPECT_EQ(r.Series[0].Columns, (std::vector<std::string>{"time", "diskBytes"}));
  ASSERT_EQ(r.Series[0].Values.size(), 1u);
  // The integers 0 and 1024 in the body are expected as doubles.
  EXPECT_EQ(r.Series[0].Values[0], (std::vector<Value>{0.0, 1024.0}));
  EXPECT_EQ(r.Messages, (std::vector<Message>{{"warning", "deprecated"}}));
  EXPECT_TRUE(r.Err.empty());
  EXPECT_FALSE(resp->Error());

  // Field names as declared match as well; null leaves fields empty.
  auto upper = DecodeResponse(R"({"Results":[{"Series":null,"Messages":[null],"error":null}],"error":null})");
  ASSERT_TRUE(upper.has_value()) << upper.error().Text();
  ASSERT_EQ(upper->Results.size(), 1u);
  EXPECT_TRUE(upper->Results[0].Series.empty());
  // A null element still counts as an element: the list holds one Message with both texts empty.
  EXPECT_EQ(upper->Results[0].Messages, (std::vector<Message>{{}}));
  EXPECT_TRUE(DecodeResponse("null").has_value());
}

// Decoding succeeds in every case here; the error is content of the reply and shows up only
// through Error(). The first case skips the result without an error and stops at "e2", while in
// the second the reply's own "e1" wins over "e2".
TEST(Response, FirstError) {
  struct Case {
    std::string body;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {R"({"results":[{},{"error":"e2"},{"error":"e3"}]})", "e2"},
      {R"({"error":"e1","results":[{"error":"e2"}]})", "e1"},
      {R"({"error":"","results":[{"error":""}]})", ""},
      {R"({"error":"bad %s %d 100%"})", "bad %s %d 100%"},  // returned exactly
      {R"({"Error":"upper"})", "upper"},
  };
  for (const auto& c : cases) {
    auto resp = DecodeResponse(c.body);
    ASSERT_TRUE(resp.has_value()) << c.body << ": " << resp.error().Text();
    EXPECT_EQ(resp->Error().Text(), c.error) << c.body;
    // Checks the truth value as well as the text, since an error with an empty text could
    // otherwise pass for none.
    EXPECT_EQ(static_cast<bool>(resp->Error()), !c.error.empty()) << c.body;
  }
}

TEST(Response, BodiesThatAreNotAReply) {
  for (const char* empty : {"", " \r\n\t"}) {
    auto resp = DecodeResponse(empty);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error(), ErrEOF);
    EXPECT_EQ(resp.error().Text(), "EOF");
  }
  // Each pair is a body and the start of its error text. Matching only the start leaves the parser
  // free to add details after "json: parse error".
  const std::pair<std::string, std::string> cases[] = {
      {"<html>502</html>", "json: parse error"},
      {R"({"results":[)", "json: parse error"},
      {R"([])", "json: cannot unmarshal array into value of type v2.Response"},
      {R"({"results":{}})", "json: cannot unmarshal object into v2.Response field Results of type []v2.Result"},
      {R"({"results":[1]})", "json: cannot unmarshal number into value of type v2.Result"},
      {R"({"error":5})", "json: cannot unmarshal number into v2.Response field error of type string"},
      {R"({"results":[{"series":[{"name":1}]}]})",
       "json: cannot unmarshal number into models.Row field name of type string"},
      {R"({"results":[{"messages":[{"text":[]}]}]})",
       "json: cannot unmarshal array into v2.Message field Text of type string"},
  };
  for (const auto& [body, prefix] : cases) {
    auto resp = DecodeResponse(body);
    ASSERT_FALSE(resp.has_value()) << body;
    EXPECT_TRUE(resp.error().Text().starts_with(prefix)) << resp.error().Text();
    // A truncated body such as {"results":[ must stay distinguishable from an empty one.
    EXPECT_FALSE(resp.error() == ErrEOF);
  }
}

}  // namespace
}  // namespace kestrodb::client::v2
