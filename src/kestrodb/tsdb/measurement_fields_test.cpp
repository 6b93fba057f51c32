// The field catalogue: creation with IDs and type conflicts, the 8-bit ID
// limit, and the encoded form.
#include <string>

#include <gtest/gtest.h>

#include "kestrodb/tsdb/errors.h"
#include "kestrodb/tsdb/internal/meta.pb.h"
#include "kestrodb/tsdb/measurement_fields.h"

namespace kestrodb::tsdb {
namespace {

using kestroql::TypeFloat;
using kestroql::TypeInteger;
using kestroql::TypeString;

// The steps share one catalogue and their order matters: "value" gets ID 1, "count" gets 2,
// repeating "value" with the same type succeeds without using up an ID, and repeating it as an
// integer is refused.
TEST(MeasurementFields, CreateGivesIDsAndRefusesTypeConflicts) {
  MeasurementFields mf;
  struct Step {
    const char* name;
    kestroql::DataType type;
    base::Error want;
  };
  const Step steps[] = {
      {"value", TypeFloat, {}},
      {"count", TypeInteger, {}},
      {"value", TypeFloat, {}},
      {"value", TypeInteger, ErrFieldTypeConflict},
  };
  for (const Step& s : steps) EXPECT_EQ(mf.CreateFieldIfNotExists(s.name, s.type, true), s.want) << s.name;
  EXPECT_EQ(ErrFieldTypeConflict.Text(), "field type conflict");
  // The refused step must not have changed the type or the ID set by the first one.
  EXPECT_EQ(*mf.Field("value"), (Field{1, "value", TypeFloat}));
  EXPECT_EQ(*mf.Field("count"), (Field{2, "count", TypeInteger}));
  EXPECT_EQ(mf.Field("nope"), nullptr);
  EXPECT_EQ(mf.FieldSet(), (std::map<std::string, kestroql::DataType>{{"count", TypeInteger}, {"value", TypeFloat}}));
  EXPECT_TRUE(MeasurementFields().FieldSet().empty());
  EXPECT_EQ(mf.Field("value")->MarshalJSON(), R"({"id":1,"name":"value","type":1})");
  // A default Field has ID 0, no name and the unknown type, so every member is left out.
  EXPECT_EQ(Field{}.MarshalJSON(), "{}");
}

TEST(MeasurementFields, TheFieldPastTheLastIDIsRefused) {
  MeasurementFields mf;
  // An Error tests true when it holds an error, so ASSERT_FALSE means success. The loop uses up
  // the IDs 1 to 255.
  for (int i = 1; i <= 255; ++i) ASSERT_FALSE(mf.CreateFieldIfNotExists("f" + std::to_string(i), TypeFloat, false));
  EXPECT_EQ(mf.Field("f255")->ID, 255);
  EXPECT_EQ(mf.CreateFieldIfNotExists("f256", TypeFloat, false), ErrFieldOverflow);
  EXPECT_EQ(mf.Field("f256"), nullptr);
  EXPECT_FALSE(mf.CreateFieldIfNotExists("f1", TypeFloat, false));  // existing fields still answer
  // Neither the refused name nor the repeated one may add an entry.
  EXPECT_EQ(mf.size(), 255u);
}

TEST(MeasurementFields, EncodingRoundTrips) {
  MeasurementFields mf;
  ASSERT_FALSE(mf.CreateFieldIfNotExists("value", TypeFloat, false));
  ASSERT_FALSE(mf.CreateFieldIfNotExists("msg", TypeString, false));
  auto bytes = mf.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  MeasurementFields back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  // Field's equality compares ID, name and type, so all three have to survive. Looking fields up
  // by name keeps the test independent of their order in the encoded bytes.
  EXPECT_EQ(*back.Field("value"), *mf.Field("value"));
  EXPECT_EQ(*back.Field("msg"), *mf.Field("msg"));
  EXPECT_EQ(back.size(), 2u);
}

::meta::Field* addField(::meta::MeasurementFields& pb, int id, const char* name, int type) {
  ::meta::Field* f = pb.add_fields();
  // Writes the message directly, which allows IDs that CreateFieldIfNotExists would not give out,
  // such as 300 or -1.
  f->set_id(id);
  f->set_name(name);
  f->set_type(type);
  return f;
}

TEST(MeasurementFields, DecodingChecksIDsAndLeavesTheCatalogueOnError) {
  struct Case {
    int id;
    bool ok;
  };
  // An ID an 8-bit field cannot hold (300 would read as 44, the ID of
  // another field) is refused, not cut down.
  const Case cases[] = {{0, true}, {1, true}, {255, true}, {256, false}, {300, false}, {-1, false}};
  for (const Case& c : cases) {
    MeasurementFields mf;
    // Tells the two outcomes apart: "old" must be gone after a successful decode and still be
    // there after a refused one.
    ASSERT_FALSE(mf.CreateFieldIfNotExists("old", TypeFloat, false));
    ::meta::MeasurementFields pb;
    addField(pb, c.id, "x", TypeInteger);
    base::Error err = mf.UnmarshalBinary(pb.SerializeAsString());
    if (c.ok) {
      EXPECT_FALSE(err) << c.id;
      EXPECT_EQ(mf.Field("x")->ID, c.id);
      EXPECT_EQ(mf.Field("old"), nullptr);  // the table is replaced
    } else {
      // Is rather than equality, because the decoder returns an error with its own text and
      // ErrFieldOverflow as the cause.
      EXPECT_TRUE(err.Is(ErrFieldOverflow)) << c.id;
      EXPECT_NE(mf.Field("old"), nullptr);
      EXPECT_EQ(mf.Field("x"), nullptr);
    }
  }

  // A repeated name keeps its later entry; a missing required field or
  // broken bytes are decoding errors.
  MeasurementFields mf;
  ::meta::MeasurementFields pb;
  addField(pb, 1, "a", TypeFloat);
  // Same name, but another ID and type, so the check below can tell which entry was kept.
  addField(pb, 2, "a", TypeString);
  ASSERT_FALSE(mf.UnmarshalBinary(pb.SerializeAsString()));
  EXPECT_EQ(*mf.Field("a"), (Field{2, "a", TypeString}));
  ::meta::MeasurementFields missing;
  missing.add_fields()->set_name("b");
  // The partial form is needed because protobuf's normal serialization expects all required fields
  // to be set.
  EXPECT_TRUE(mf.UnmarshalBinary(missing.SerializePartialAsString()));
  EXPECT_TRUE(mf.UnmarshalBinary("\x0a\x05\x08"));
  // Still the one field "a" from the decode above, so neither failed decode touched the table.
  EXPECT_EQ(mf.size(), 1u);
}

}  // namespace
}  // namespace kestrodb::tsdb
