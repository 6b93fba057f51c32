/*
 * Pins down the text, JSON and wire forms of command types, including the exact bytes of an
 * envelope and the errors for incomplete ones. The wire test also parses its bytes back, showing
 * that the unusual field order still reads as the same message.
 */
#include "dravenite/meta/command_type.h"

#include <string>

#include <gtest/gtest.h>

#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/errors.h"

namespace {

namespace km = kestrodb::services::meta;
using namespace dravenite::meta;

TEST(CommandTypeTest, Text) {
  EXPECT_EQ(CommandTypeString(3), "CreateDatabaseCommand");
  EXPECT_EQ(CommandTypeString(46), "ChangeRoleNameCommand");
  EXPECT_EQ(CommandTypeString(19), "19");
  EXPECT_EQ(CommandTypeString(20), "20");
  EXPECT_EQ(CommandTypeString(0), "0");
}

TEST(CommandTypeTest, JSON) {
  EXPECT_EQ(UnmarshalCommandTypeJSON(R"("SetDataCommand")").value(), 17);
  EXPECT_EQ(UnmarshalCommandTypeJSON("19").value(), 19);  // not checked
  EXPECT_EQ(UnmarshalCommandTypeJSON(R"("Nope")").error().Text(),
            R"(unrecognized enum Command_Type value "Nope")");
  EXPECT_EQ(UnmarshalCommandTypeJSON("true").error().Text(),
            "cannot unmarshal `true` into enum Command_Type");
  EXPECT_EQ(UnmarshalCommandTypeJSON("").error().Text(),
            "cannot unmarshal `` into enum Command_Type");
  // The integer parse stops at the dot, and leftover text is refused rather than truncated to 1.
  EXPECT_FALSE(UnmarshalCommandTypeJSON("1.5").has_value());
}

TEST(CommandTypeTest, ExtensionIsWrittenBeforeType) {
  dinternal::Command cmd;
  cmd.set_type(dinternal::Command::CreateDatabaseCommand);
  cmd.MutableExtension(dinternal::CreateDatabaseCommand::command)->set_name("db0");
  auto bytes = MarshalCommand(cmd);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  // BA 06 is the varint 826, field 103 with wire type 2; 05 is the length of the command, which
  // holds 0A 03 "db0"; 08 03 is the type. The literal is split because "db0" would be read as more
  // hex digits of \x03.
  EXPECT_EQ(*bytes, std::string("\xBA\x06\x05\x0A\x03" "db0\x08\x03", 10));
  dinternal::Command back;
  ASSERT_TRUE(km::ParseMessage(*bytes, &back).ok());
  EXPECT_EQ(back.GetExtension(dinternal::CreateDatabaseCommand::command).name(), "db0");
  EXPECT_EQ(back.type(), 3);
}

TEST(CommandTypeTest, IncompleteEnvelopesAreErrors) {
  dinternal::Command no_type;
  no_type.MutableExtension(dinternal::DropDatabaseCommand::command)->set_name("db0");
  EXPECT_TRUE(MarshalCommand(no_type).error().Is(km::ErrMissingRequiredField));

  dinternal::Command no_name;
  no_name.set_type(dinternal::Command::DropDatabaseCommand);
  // Creates the command message but leaves its required name unset, so the envelope has a type and
  // is still incomplete.
  no_name.MutableExtension(dinternal::DropDatabaseCommand::command);
  EXPECT_FALSE(MarshalCommand(no_name).has_value());
}

}  // namespace
