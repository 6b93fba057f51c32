/*
 * Checks config loading against real TOML files: a test writes its input into its own temporary
 * directory, then compares decoded values, encoded text or exact error text. Settings supplies the
 * record description tying its members to TOML keys, and the fixture deletes the directory
 * afterwards.
 */
#include "configfile/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace configfile {
namespace {

struct Settings {
  std::string Name;
  int64_t Port = 0;
  static const toml::Type* TomlType() {
    static const toml::Type* t = toml::RecordBuilder<Settings>("configfile.Settings")
                                     .Field<&Settings::Name>("Name", "name")
                                     .Field<&Settings::Port>("Port", "port", "listen port")
                                     .Build();
    return t;
  }
};

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps concurrent runs, and the tests within one run, out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kq_configfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller uses the path.
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, DecodesThroughTheWrapper) {
  std::string path = Write("ok.toml", "name = \"x\"\nport = 80\n");
  auto c = Config::NewConfig(path, Settings{"example", 1});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  Settings s;
  ASSERT_FALSE(c->Decode(&s));
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Port, 80);
  // Defaults come from the Settings passed to NewConfig, so port is 1 here although the file says
  // 80.
  EXPECT_EQ(c->EncodeDefault(), "name = \"example\"\nport = 1 # listen port\n");
  EXPECT_EQ(*c->Encode(s), "name = \"x\"\nport = 80 # listen port\n");
}

TEST_F(ConfigFileTest, Failures) {
  std::string missing = (dir_ / "missing.toml").string();
  auto c = Config::NewConfig(missing, Settings{});
  ASSERT_FALSE(c.has_value());
  // NewConfig reports a missing file from stat, DecodeFile from open, hence the different
  // prefixes.
  EXPECT_EQ(c.error().Text(), "stat " + missing + ": no such file or directory");

  Settings s;
  EXPECT_EQ(DecodeFile(missing, &s).Text(), "open " + missing + ": no such file or directory");
  std::string bad = Write("bad.toml", "port = \"x\"\n");
  EXPECT_EQ(DecodeFile(bad, &s).Text(),
            "toml: unmarshal: line 1: configfile.Settings.Port: `string' type is not assignable to `int64' type");
  EXPECT_EQ(DecodeFile(Write("syntax.toml", "port ="), &s).Text(), "toml: line 1: parse error");
}

}  // namespace
}  // namespace configfile
