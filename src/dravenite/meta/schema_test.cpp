// The cluster meta data schema: registration beside the database meta data
// schema, wire details peers rely on, and error-value decoding.
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/errors.h"
#include "kestrodb/services/meta/internal/meta.pb.h"

namespace {

namespace km = kestrodb::services::meta;
using google::protobuf::DescriptorPool;

TEST(SchemaTest, BothMetaSchemasRegisterTogether) {
  // Touch both generated files so the linker keeps them.
  dinternal::ClusterData cluster;
  ::meta::Data data;
  (void)cluster;
  (void)data;
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* c = pool->FindMessageTypeByName("dinternal.ClusterData");
  const auto* d = pool->FindMessageTypeByName("meta.Data");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(c->file()->name(), "dravenite/meta/internal/meta.proto");
  EXPECT_EQ(d->file()->name(), "kestrodb/services/meta/internal/meta.proto");
  EXPECT_EQ(c->file()->message_type_count(), 49);
  // Registry order: message index in the schema file.
  struct Case {
    int index;
    const char* name;
  };
  for (const Case& k : {Case{0, "dinternal.Command"}, Case{1, "dinternal.CreateDatabaseCommand"},
                        Case{15, "dinternal.CreateRoleCommand"}, Case{21, "dinternal.SetDataCommand"},
                        Case{31, "dinternal.Response"}, Case{33, "dinternal.ClusterData"},
                        Case{36, "dinternal.ScopedPermission"},
                        Case{48, "dinternal.ChangeRoleNameCommand"}}) {
    EXPECT_EQ(c->file()->message_type(k.index)->full_name(), k.name) << k.index;
  }
}

TEST(SchemaTest, CommandTypesAndExtensionNumbers) {
  const auto* type = dinternal::Command_Type_descriptor();
  EXPECT_EQ(type->value_count(), 42);
  for (int n : {0, 1, 2, 19, 20}) EXPECT_EQ(type->FindValueByNumber(n), nullptr) << n;
  // Every command message's extension is 100 + its type number.
  const auto* file = dinternal::Command::descriptor()->file();
  int checked = 0;
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    const auto* msg = file->FindMessageTypeByName(value->name());
    ASSERT_NE(msg, nullptr) << value->name();
    ASSERT_EQ(msg->extension_count(), 1) << value->name();
    const auto* ext = msg->extension(0);
    EXPECT_EQ(ext->number(), 100 + value->number()) << value->name();
    EXPECT_EQ(ext->full_name(), "dinternal." + value->name() + ".command");
    EXPECT_EQ(ext->containing_type(), dinternal::Command::descriptor());
    ++checked;
  }
  EXPECT_EQ(checked, 42);
  const auto* cmd = dinternal::Command::descriptor();
  ASSERT_EQ(cmd->extension_range_count(), 1);
  EXPECT_EQ(cmd->extension_range(0)->start, 100);
  EXPECT_EQ(cmd->extension_range(0)->end, 536870912);  // exclusive end
}

TEST(SchemaTest, AbsentTypeReadsAsCreateDatabase) {
  dinternal::Command cmd;
  EXPECT_FALSE(cmd.has_type());
  EXPECT_EQ(cmd.type(), dinternal::Command::CreateDatabaseCommand);
  EXPECT_EQ(cmd.type(), 3);
}

TEST(SchemaTest, CreateDatabaseEnvelopeRoundTrip) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateDatabaseCommand);
  cmd.MutableExtension(dinternal::CreateDatabaseCommand::command)->set_name("db0");
  auto bytes = km::SerializeMessage(cmd);
  ASSERT_TRUE(bytes.has_value());
  // The command rides under key 0xBA 0x06 (field 103, length-delimited); a
  // database without a policy encodes its name alone.
  const std::string ext = std::string("\xBA\x06\x05\x0A\x03", 5) + "db0";
  EXPECT_NE(bytes->find(ext), std::string::npos);
  EXPECT_NE(bytes->find(std::string("\x08\x03", 2)), std::string::npos);
  EXPECT_EQ(bytes->size(), ext.size() + 2);

  dinternal::Command back;
  ASSERT_TRUE(km::ParseMessage(*bytes, &back).ok());
  EXPECT_EQ(back.type(), 3);
  ASSERT_TRUE(back.HasExtension(dinternal::CreateDatabaseCommand::command));
  const auto& got = back.GetExtension(dinternal::CreateDatabaseCommand::command);
  EXPECT_EQ(got.name(), "db0");
  EXPECT_FALSE(got.has_retentionpolicy());
  EXPECT_NE(back.ShortDebugString().find("[dinternal.CreateDatabaseCommand.command]"),
            std::string::npos);
}

TEST(SchemaTest, UnnamedTypeNumberIsAnErrorValue) {
  // 19 has no name: the runtime keeps it as an unknown field, so the
  // required type reads as absent; decoding reports that instead of failing
  // hard, and re-encoding the partial message keeps the number.
  dinternal::Command cmd;
  base::Error err = km::ParseMessage(std::string("\x08\x13", 2), &cmd);
  EXPECT_TRUE(err.Is(km::ErrMissingRequiredField)) << err.Text();
}

TEST(SchemaTest, RepeatedScalarsAreUnpackedAndEmptyResourceIsPresent) {
  dinternal::ScopedPermission p;
  p.set_resource("");
  p.add_permissions(1);
  p.add_permissions(3);
  auto bytes = km::SerializeMessage(p);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\x0A\x00\x10\x01\x10\x03", 6));

  dinternal::ScopedPermission only;
  only.set_resource("db");
  EXPECT_EQ(km::SerializeMessage(only).value(), std::string("\x0A\x02" "db", 4));

  // Packed input is accepted as well.
  dinternal::ScopedPermission packed;
  ASSERT_TRUE(km::ParseMessage(std::string("\x0A\x00\x12\x02\x01\x03", 6), &packed).ok());
  ASSERT_EQ(packed.permissions_size(), 2);
  EXPECT_EQ(packed.permissions(1), 3);
}

TEST(SchemaTest, MissingRequiredFieldsAreErrorValues) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // ClusterData without MaxNodeID; ClusterData whose node lacks Host;
  // Response without OK; truncated input.
  const Case cases[] = {
      {"no MaxNodeID", std::string("\x0A\x00", 2)},
      {"node without Host", std::string("\x0A\x00\x10\x00\x1A\x02\x08\x01", 8)},
      {"role without Name", std::string("\x0A\x00\x10\x00\x2A\x00", 6)},
  };
  for (const Case& c : cases) {
    dinternal::ClusterData msg;
    base::Error err = km::ParseMessage(c.bytes, &msg);
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(err.Is(km::ErrMissingRequiredField)) << c.what << ": " << err.Text();
  }
  dinternal::Response resp;
  EXPECT_TRUE(km::ParseMessage(std::string("\x12\x01x", 3), &resp).Is(km::ErrMissingRequiredField));
  dinternal::ClusterData cut;
  EXPECT_TRUE(km::ParseMessage(std::string("\x0A\x05" "ab", 4), &cut).Is(km::ErrMalformedMessage));
  // Encoding an incomplete message is an error, not an abort.
  dinternal::ClusterData empty;
  EXPECT_FALSE(km::SerializeMessage(empty).has_value());
}

TEST(SchemaTest, OptionalFieldsMayBeAbsent) {
  dinternal::RemovePeerCommand peer;
  peer.set_addr("host:8089");
  auto bytes = km::SerializeMessage(peer);
  ASSERT_TRUE(bytes.has_value());
  dinternal::RemovePeerCommand back;
  ASSERT_TRUE(km::ParseMessage(*bytes, &back).ok());
  EXPECT_FALSE(back.has_id());

  dinternal::ClusterData data;
  data.set_data("");
  data.set_maxnodeid(0);
  bytes = km::SerializeMessage(data);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\x0A\x00\x10\x00", 4));  // MaxNodeID 0 is written
}

TEST(SchemaTest, UnknownFieldsOfNestedNodesSurviveReencoding) {
  // ClusterData{Data:"", MaxNodeID:1, DataNodes:[{ID:1, Host:"", 9:7}]}
  const std::string node("\x08\x01\x12\x00\x48\x07", 6);
  const std::string in = std::string("\x0A\x00\x10\x01\x1A", 5) + char(node.size()) + node;
  dinternal::ClusterData msg;
  ASSERT_TRUE(km::ParseMessage(in, &msg).ok());
  EXPECT_EQ(km::SerializeMessage(msg).value(), in);
}

}  // namespace
