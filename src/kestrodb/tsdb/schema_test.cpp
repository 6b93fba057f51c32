// The series index wire schema: messages, field numbers, labels and the
// byte forms that depend on them.
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "kestrodb/services/meta/schema_test_util.h"
#include "kestrodb/tsdb/internal/meta.pb.h"

namespace kestrodb::tsdb {
namespace {

using namespace std::string_literals;

std::string Describe(const google::protobuf::Descriptor* d) { return kestrodb::services::meta::DescribeFields(d); }

TEST(SeriesIndexSchema, MessagesInRegistrationOrder) {
  const google::protobuf::FileDescriptor* file = ::meta::Series::descriptor()->file();
  EXPECT_EQ(file->name(), "kestrodb/tsdb/internal/meta.proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  struct Row {
    const char* name;
    const char* fields;
  };
  const Row rows[] = {
      {"meta.Series", "1 Key string req; 2 Tags Tag rep"},
      {"meta.Tag", "1 Key string req; 2 Value string req"},
      {"meta.MeasurementFields", "1 Fields Field rep"},
      {"meta.Field", "1 ID int32 req; 2 Name string req; 3 Type int32 req"},
  };
  ASSERT_EQ(file->message_type_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(file->message_type(i)->full_name(), rows[i].name);
    EXPECT_EQ(Describe(file->message_type(i)), rows[i].fields) << rows[i].name;
  }
}

TEST(SeriesIndexSchema, ByteForms) {
  ::meta::Series s;
  s.set_key("cpu");
  EXPECT_EQ(s.SerializeAsString(), "\x0a\x03" "cpu"s);  // five bytes

  ::meta::Field f;
  f.set_id(1);
  f.set_name("v");
  f.set_type(-1);  // a negative int32 is a ten-byte varint
  EXPECT_EQ(f.SerializeAsString(), "\x08\x01\x12\x01v\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);

  // Accessors of absent records and fields answer zero values.
  const ::meta::Series& none = ::meta::Series::default_instance();
  EXPECT_TRUE(none.tags().empty());
  EXPECT_EQ(none.key(), "");
  EXPECT_EQ(::meta::Field::default_instance().type(), 0);
}

}  // namespace
}  // namespace kestrodb::tsdb
