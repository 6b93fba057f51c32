/*
 * Checks the command schema against the helpers built on it, then the helpers themselves. The
 * schema test walks the registered descriptors and ties type numbers, message names and extension
 * numbers together, so a type added without its matching message fails there. The other tests send
 * a command through bytes and text, read types from JSON and search printed messages for password
 * hashes.
 */
#include "kestrodb/services/meta/command.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/errors.h"

namespace kestrodb::services::meta {
namespace {

TEST(Schema, RegisteredNames) {
  const google::protobuf::FileDescriptor* file = ::meta::Data::descriptor()->file();
  EXPECT_EQ(file->package(), "meta");
  ASSERT_EQ(file->message_type_count(), 42);
  const char* first[] = {"meta.Data",          "meta.NodeInfo",         "meta.DatabaseInfo",
                         "meta.RetentionPolicyInfo", "meta.ShardGroupInfo", "meta.ShardInfo",
                         "meta.SubscriptionInfo", "meta.ShardOwner", "meta.ContinuousQueryInfo",
                         "meta.UserInfo",     "meta.UserPrivilege",    "meta.Command",
                         "meta.CreateNodeCommand"};
  // Messages are indexed in declaration order, so inserting one in the middle of the schema shifts
  // the positions checked here and below.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(file->message_type(i)->full_name(), first[i]);
  EXPECT_EQ(file->message_type(39)->full_name(), "meta.Response");
  EXPECT_EQ(file->message_type(41)->full_name(), "meta.DropShardCommand");

  // Every command message declares its extension "command" numbered 100 + type.
  EXPECT_EQ(Command_Type_name().size(), 29u);
  EXPECT_EQ(Command_Type_value().size(), 29u);
  // The name table drives the loop, so a type's name must also be a message name in package meta.
  // CreateDatabaseCommand, for example, must be a message whose single extension has number 103.
  for (const auto& [type, name] : Command_Type_name()) {
    const google::protobuf::Descriptor* msg =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("meta." + name);
    ASSERT_NE(msg, nullptr) << name;
    ASSERT_EQ(msg->extension_count(), 1) << name;
    const google::protobuf::FieldDescriptor* ext = msg->extension(0);
    EXPECT_EQ(ext->full_name(), "meta." + name + ".command");
    EXPECT_EQ(ext->number(), CommandExtensionNumber(static_cast<::meta::Command_Type>(type)));
    EXPECT_EQ(ext->containing_type(), ::meta::Command::descriptor());
    EXPECT_FALSE(ext->is_required());
  }
  // Number 20 has no type, which is why 29 names reach up to 30.
  EXPECT_EQ(Command_Type_name().count(20), 0u);
  EXPECT_EQ(FindEnumType("meta.Command_Type"), ::meta::Command_Type_descriptor());
  EXPECT_EQ(FindEnumType("meta.Command.Type"), ::meta::Command_Type_descriptor());
  EXPECT_EQ(FindEnumType("meta.Nope"), nullptr);

  const auto* range = ::meta::Command::descriptor()->extension_range(0);
  EXPECT_EQ(range->start, kCommandExtensionFirst);
  EXPECT_EQ(range->end - 1, kCommandExtensionLast);  // the library keeps the end exclusive
}

TEST(Command, TypeDefaultTextAndReset) {
  ::meta::Command cmd;
  EXPECT_EQ(cmd.type(), ::meta::Command::CreateNodeCommand);  // absent type reads 1
  EXPECT_EQ(CommandTypeString(20), "20");
  EXPECT_EQ(CommandTypeString(30), "DropShardCommand");

  cmd.set_type(::meta::Command::CreateDatabaseCommand);
  ::meta::CreateDatabaseCommand* create =
      cmd.MutableExtension(::meta::CreateDatabaseCommand::command);
  create->set_name("db");
  RetentionPolicyInfo rp;
  rp.Name = "autogen";
  rp.ReplicaN = 1;
  // The pointer leads into cmd, so filling the nested policy completes the command in place.
  Marshal(rp, create->mutable_retentionpolicy());
  auto bytes = SerializeMessage(cmd);
  ASSERT_TRUE(bytes.has_value());

  ::meta::Command read;
  ASSERT_FALSE(ParseMessage(*bytes, &read));
  EXPECT_EQ(read.type(), ::meta::Command::CreateDatabaseCommand);
  ASSERT_TRUE(read.HasExtension(::meta::CreateDatabaseCommand::command));
  EXPECT_EQ(read.GetExtension(::meta::CreateDatabaseCommand::command).retentionpolicy().name(),
            "autogen");
  // Text uses the field names as the schema spells them, so what set_name wrote shows up as Name.
  // The extension appears in brackets under its full name.
  EXPECT_EQ(String(read),
            "type: CreateDatabaseCommand [meta.CreateDatabaseCommand.command] { Name: \"db\" "
            "RetentionPolicy { Name: \"autogen\" Duration: 0 ShardGroupDuration: 0 ReplicaN: 1 } }");

  read.Clear();
  // Clearing removes the extension and marks the type as unset, so the type reads as its default
  // again and nothing is left to encode.
  EXPECT_EQ(read.type(), ::meta::Command::CreateNodeCommand);
  EXPECT_FALSE(read.HasExtension(::meta::CreateDatabaseCommand::command));
  EXPECT_EQ(read.ByteSizeLong(), 0u);

  // An incomplete command is an error, not an abort.
  ::meta::Command incomplete;
  // Asking for the mutable extension is enough to make it present, here as an empty message with
  // nothing filled in.
  incomplete.MutableExtension(::meta::DropDatabaseCommand::command);
  EXPECT_TRUE(SerializeMessage(incomplete).error().Is(ErrMissingRequiredField));
}

TEST(Command, TypeFromJSON) {
  struct Case {
    std::string_view json;
    std::optional<int> want;
  };
  // A quoted 5 is looked up as a name and fails, while a bare 5 is taken as a number. 20 passes
  // although it has no name. 4294967296 is 2 to the power 32, which a plain 32-bit cast would turn
  // into 0. The empty text is not JSON at all.
  const Case cases[] = {
      {"\"DropShardCommand\"", 30}, {"5", 5}, {"20", 20}, {"\"Nope\"", std::nullopt},
      {"\"5\"", std::nullopt},      {"1.5", std::nullopt}, {"", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const Case& c : cases) {
    ::meta::Command_Type v = ::meta::Command::SetDataCommand;
    // The variable starts from a known value so that the failing cases can show it was not
    // touched.
    base::Error err = UnmarshalCommandTypeJSON(c.json, &v);
    if (c.want) {
      EXPECT_FALSE(err) << c.json;
      EXPECT_EQ(v, *c.want) << c.json;
    } else {
      EXPECT_TRUE(err) << c.json;
      EXPECT_EQ(v, ::meta::Command::SetDataCommand) << c.json;
    }
  }
}

// Masking is tied to the hash field itself, so it must hold at any depth: in a user nested in Data
// and in a message carried as a command's extension.
TEST(Command, TextFormHidesPasswordHashes) {
  ::meta::Data data;
  ::meta::UserInfo* u = data.add_users();
  u->set_name("admin");
  u->set_hash("$2a$10$secret");
  u->set_admin(true);
  // The required numbers of Data are unset here; printing, unlike SerializeMessage, accepts an
  // incomplete message.
  const std::string text = String(data);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text, "Users { Name: \"admin\" Hash: \"[redacted]\" Admin: true }");

  ::meta::Command cmd;
  cmd.set_type(::meta::Command::UpdateUserCommand);
  auto* update = cmd.MutableExtension(::meta::UpdateUserCommand::command);
  update->set_name("admin");
  update->set_hash("$2a$10$secret");
  EXPECT_EQ(String(cmd).find("secret"), std::string::npos) << String(cmd);
  // Everything else prints as the library's one-line form.
  ::meta::NodeInfo node;
  node.set_id(1);
  node.set_host("h:8091");
  // A message without a hash must match the library's form exactly, which also covers the removal
  // of the trailing blank.
  EXPECT_EQ(String(node), node.ShortDebugString());
}

}  // namespace
}  // namespace kestrodb::services::meta
