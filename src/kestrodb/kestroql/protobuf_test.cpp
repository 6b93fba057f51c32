/*
 * Covers the binary form at two levels: the generated messages with the marshal helpers, and whole
 * Sources lists built on them. The message tests pin the schema's order, the required fields and
 * the handling of unknown fields. The list tests encode and decode real measurements, then check
 * that a failed decode changes nothing. Errors are tested as booleans, where true means failure.
 */
#include "kestrodb/kestroql/protobuf.h"

#include <gtest/gtest.h>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/internal/kestroql.pb.h"

namespace kestrodb::kestroql {
namespace {

TEST(Messages, RegisteredInSchemaOrder) {
  // Any message of the schema leads to its file descriptor, which lists all top-level messages in
  // declaration order.
  const google::protobuf::FileDescriptor* file = ::kestroql::Point::descriptor()->file();
  EXPECT_EQ(file->package(), "kestroql");
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->full_name());
  EXPECT_EQ(names, (std::vector<std::string>{"kestroql.Point", "kestroql.Aux", "kestroql.IteratorOptions",
                                             "kestroql.Measurements", "kestroql.Measurement", "kestroql.Interval",
                                             "kestroql.IteratorStats", "kestroql.VarRef"}));
  // Fields stands third in the record and travels as field 17.
  const google::protobuf::Descriptor* opts = ::kestroql::IteratorOptions::descriptor();
  EXPECT_EQ(opts->field(2)->name(), "Fields");
  EXPECT_EQ(opts->field(2)->number(), 17);
}

TEST(Messages, RequiredFieldsUnknownFieldsAndZeroGetters) {
  ::kestroql::IteratorOptions empty;
  // Unset fields read as zero or empty, and an unset submessage reads as its default instance, so
  // the chained getter needs no presence check.
  EXPECT_EQ(empty.fillvalue(), 0.0);
  EXPECT_EQ(empty.interval().duration(), 0);
  EXPECT_EQ(empty.expr(), "");

  ::kestroql::Point point;
  point.set_name("cpu");
  point.set_tags("");
  point.set_time(1);  // Nil missing
  ::kestroql::Point decoded;
  // The partial form is needed here, because the ordinary serializer expects every required field
  // to be set.
  base::Error err = unmarshalMessage(point.SerializePartialAsString(), decoded);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Nil"), std::string::npos) << err.Text();
  ::kestroql::Aux aux;
  EXPECT_TRUE(unmarshalMessage("", aux));  // DataType is required
  // Setting a required field to false still counts as setting it, so the same point now decodes.
  point.set_nil(false);
  EXPECT_FALSE(unmarshalMessage(point.SerializeAsString(), decoded));

  // Field 9 is not part of VarRef: kept on decode and written back out.
  ::kestroql::VarRef ref;
  ref.set_val("x");
  std::string wire = ref.SerializeAsString() + std::string("\x48\x05", 2);
  ::kestroql::VarRef back;
  ASSERT_FALSE(unmarshalMessage(wire, back));
  base::Result<std::string> again = marshalMessage(back);
  ASSERT_TRUE(again);
  // Comparing the bytes works because the unknown field was appended last and is also written
  // after the known ones.
  EXPECT_EQ(*again, wire);
  // Clearing must drop the kept unknown field as well, or its bytes would still appear in the
  // output.
  back.Clear();  // the generated Reset
  EXPECT_EQ(back.SerializePartialAsString(), "");
}

// Builds a source for the tests. An empty regex leaves Regex null; any other text has to compile,
// since the result is taken without a check.
std::shared_ptr<Measurement> measurement(std::string db, std::string rp, std::string name, std::string regex = {}) {
  auto m = std::make_shared<Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  if (!regex.empty()) m->Regex = std::make_shared<RegexLiteral>(CompileRegex(regex).value());
  return m;
}

// Uses the three shapes a measurement takes here: a plain name, a pattern, and a target with only
// a retention policy.
TEST(SourcesBinary, RoundTrip) {
  Sources sources;
  sources.push_back(measurement("db", "rp", "cpu"));
  sources.push_back(measurement("", "", "", "^c\\/x"));
  auto target = measurement("", "autogen", "");
  target->IsTarget = true;
  sources.push_back(target);

  base::Result<std::string> data = sources.MarshalBinary();
  ASSERT_TRUE(data);
  ::kestroql::Measurements msg;
  // Reads the bytes through the generated message rather than UnmarshalBinary, so the encoding is
  // checked apart from the project's decoder.
  ASSERT_TRUE(msg.ParseFromString(*data));
  ASSERT_EQ(msg.items_size(), 3);
  EXPECT_TRUE(msg.items(0).has_database() && msg.items(0).has_istarget());  // always present
  EXPECT_FALSE(msg.items(0).has_regex());
  EXPECT_EQ(msg.items(1).regex(), "^c\\/x");

  Sources back;
  ASSERT_FALSE(back.UnmarshalBinary(*data));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back.String(), sources.String());
  EXPECT_TRUE(As<Measurement>(back[2])->IsTarget);
  const Measurement* pattern = As<Measurement>(back[1]);
  ASSERT_TRUE(pattern->Regex && pattern->Regex->Val);
  // The escaped slash comes back exactly as written, so the pattern's source text passes through
  // unchanged.
  EXPECT_EQ(RegexSource(*pattern->Regex->Val), "^c\\/x");
}

TEST(SourcesBinary, FailedDecodeLeavesTheListAlone) {
  ::kestroql::Measurements msg;
  msg.add_items()->set_name("cpu");
  // The bad pattern comes second, after an item that decodes well, so a decoder that filled the
  // list as it went would be caught.
  msg.add_items()->set_regex("(");
  Sources list;
  list.push_back(measurement("", "", "old"));
  base::Error err = list.UnmarshalBinary(msg.SerializeAsString());
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // reason after "err=" is left open.
  EXPECT_EQ(err.Text().rfind("invalid binary measurement regex: value=\"(\", err=", 0), 0u) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.String(), "old");

  EXPECT_TRUE(list.UnmarshalBinary("\x0a\x05\x0a"));  // truncated
  EXPECT_EQ(list.String(), "old");
}

}  // namespace
}  // namespace kestrodb::kestroql
