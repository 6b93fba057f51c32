/*
 * Checks that what `AppendArchive` writes is what `Archive::Read` gives back. Most cases run on a
 * made-up executable in a temporary folder, which the fixture builds next to a small source tree;
 * they pack it, sometimes alter the bytes of the file, and read it again. The last test takes the
 * real built program instead and compares its boxes with the source folders through `Box`.
 */
#include "boxes/archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "boxes/box.h"
#include "boxes/packer.h"

namespace boxes {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next step reads it.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives every test a fresh folder `root_` with two boxes, config and templates/mail, and a file
// `exe_` that holds just `prefix_`, with no archive yet.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kq-archive-test.XXXXXX";
    root_ = mkdtemp(tmpl);
    WriteFile(root_ / "config/defaults.package.toml", "port = \"3000\"\n");
    // An empty file, to show that a file without bytes still gets an entry.
    WriteFile(root_ / "templates/mail/.git-keep", "");
    WriteFile(root_ / "templates/mail/invite.txt", "{{ .URL }}\n");
    exe_ = (root_ / "exe").string();
    // The literal is split because "\x7fE" would be read as one longer hex escape. The prefix is 4
    // + 5000 = 5004 bytes long.
    prefix_ = std::string("\x7f" "ELF", 4) + std::string(5000, 'x');
    WriteFile(exe_, prefix_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string exe_;
  std::string prefix_;
};

TEST_F(ArchiveTest, WritesAStoredZipAfterTheExecutable) {
  ASSERT_FALSE(AppendArchive(exe_, root_.string(), {"../config", "../templates/mail"}));
  std::string all = ReadAll(exe_);
  ASSERT_TRUE(all.starts_with(prefix_));  // the executable itself is untouched

  // An ordinary zip reader opens the whole file: offsets count from its start.
  int code = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks while opening.
  zip_t* za = zip_open(exe_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(za, nullptr) << code;
  // The entries in the order they are expected in the zip: a box's folder, then its files by name,
  // with the boxes in the order passed to `AppendArchive`. Two folders and three files make 5.
  struct Want {
    const char* name;
    bool dir;
  } want[] = {{"..-config", true},
              {"..-config/defaults.package.toml", false},
              {"..-templates-mail", true},
              {"..-templates-mail/.git-keep", false},
              {"..-templates-mail/invite.txt", false}};
  ASSERT_EQ(zip_get_num_entries(za, 0), 5);
  // Starts at -1 so that a 0 afterwards must come from libzip.
  int len = -1;
  zip_get_archive_comment(za, &len, 0);
  EXPECT_EQ(len, 0);
  for (zip_uint64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(zip_get_name(za, i, 0), want[i].name);
    zip_uint32_t clen = 0;
    const char* comment = zip_file_get_comment(za, i, &clen, 0);
    EXPECT_EQ(std::string(comment ? comment : "", clen), want[i].dir ? "dir" : "");
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    // Stored entries keep the file's bytes as they are, which lets a later test find and change
    // them by searching for their text.
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  }
  zip_discard(za);

  auto archive = Archive::Read(exe_);
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  EXPECT_EQ((*archive)->BoxEntryNames(), (std::vector<std::string>{"..-config", "..-templates-mail"}));
  const Archive::Tree* mail = (*archive)->FindBox("..-templates-mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->at("invite.txt").data, "{{ .URL }}\n");
  EXPECT_EQ(mail->at("").children, (std::vector<std::string>{".git-keep", "invite.txt"}));
}

// "3000" and "4000" have the same length, so equal file sizes show that the second archive took
// the place of the first instead of following it.
TEST_F(ArchiveTest, PackingAgainReplacesTheArchive) {
  ASSERT_FALSE(AppendArchive(exe_, root_.string(), {"../config"}));
  auto first = ReadAll(exe_);
  EXPECT_EQ(ExecutableLength(exe_).value(), prefix_.size());
  WriteFile(root_ / "config/defaults.package.toml", "port = \"4000\"\n");
  ASSERT_FALSE(AppendArchive(exe_, root_.string(), {"../config"}));
  auto second = ReadAll(exe_);
  EXPECT_EQ(second.size(), first.size());
  auto archive = Archive::Read(exe_);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ((*archive)->FindBox("..-config")->at("defaults.package.toml").data, "port = \"4000\"\n");
}

// `database.yml` is packed and `kestrodata-quillomere.toml` is not, so the rule singles out
// certain files and does not shut out everything added to the folder.
TEST_F(ArchiveTest, ConfigurationWrittenIntoTheSourceTreeIsNotPacked) {
  WriteFile(root_ / "config/kestrodata-quillomere.toml", "[kestrodb]\nshared-secret = \"mine\"\n");
  WriteFile(root_ / "config/database.yml", "development:\n  dialect: sqlite3\n");
  ASSERT_FALSE(AppendArchive(exe_, root_.string(), {"../config"}));
  auto archive = Archive::Read(exe_);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ((*archive)->FindBox("..-config")->at("").children,
            (std::vector<std::string>{"database.yml", "defaults.package.toml"}));
}

// The fixture has no migrations folder. The valid box named before it must not reach the file
// either, so the executable is compared byte for byte.
TEST_F(ArchiveTest, MissingBoxFolderFailsAndLeavesTheExecutable) {
  base::Error err = AppendArchive(exe_, root_.string(), {"../config", "../migrations"});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("migrations"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadAll(exe_), prefix_);
}

// No archive and no file are different cases: the first reads as empty, the second is an error.
TEST_F(ArchiveTest, FileWithoutArchiveHasNoBoxes) {
  auto archive = Archive::Read(exe_);
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  EXPECT_TRUE((*archive)->BoxEntryNames().empty());
  EXPECT_EQ(ExecutableLength(exe_).value(), prefix_.size());

  auto missing = Archive::Read((root_ / "no-such-file").string());
  EXPECT_FALSE(missing.has_value());
}

TEST_F(ArchiveTest, DamagedArchiveIsAnError) {
  ASSERT_FALSE(AppendArchive(exe_, root_.string(), {"../config"}));
  std::string all = ReadAll(exe_);
  // Point the end record's central directory offset past the file.
  std::size_t off_field = all.size() - 22 + 16;
  // Without an archive comment the end record is the last 22 bytes, and the offset is a 4-byte
  // little-endian field at its byte 16. Setting the highest byte, at +3, to 0x7f makes the offset
  // at least 2,130,706,432, far beyond this small file.
  all[off_field + 3] = '\x7f';
  std::ofstream(exe_, std::ios::binary | std::ios::trunc) << all;
  auto archive = Archive::Read(exe_);
  EXPECT_FALSE(archive.has_value());
}

TEST_F(ArchiveTest, UnreadableFileReadsAsEmptyAndIsLogged) {
  ASSERT_FALSE(AppendArchive(exe_, root_.string(), {"../config"}));
  std::string all = ReadAll(exe_);
  // Corrupt the stored bytes so the CRC check fails on reading.
  std::size_t at = all.find("port = ");
  ASSERT_NE(at, std::string::npos);
  // The length stays the same, so the read returns the full size and only the CRC gives the change
  // away. The prefix is filler without this text, so the match lies in the packed file.
  all[at] = 'P';
  std::ofstream(exe_, std::ios::binary | std::ios::trunc) << all;
  // The capture has to start before `Read`, which logs the failure while it loads.
  testing::internal::CaptureStderr();
  auto archive = Archive::Read(exe_);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  const auto& node = (*archive)->FindBox("..-config")->at("defaults.package.toml");
  EXPECT_EQ(node.data, "");
  EXPECT_NE(log.find("error reading data for appended file ..-config/defaults.package.toml: "),
            std::string::npos)
      << log;
}

// The built executable carries every box of the source tree, byte for byte,
// and a copy of it alone in an empty folder still has them.
TEST(BuiltExecutableTest, CarriesAllFiveBoxes) {
  const fs::path binary = fs::path(KQ_BINARY_ROOT) / "kestrodata-quillomere";
  ASSERT_TRUE(fs::exists(binary)) << binary;
  char tmpl[] = "/tmp/kq-exe-copy.XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::copy_file(binary, dir / "kestrodata-quillomere");

  auto archive = Archive::Read((dir / "kestrodata-quillomere").string());
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  EXPECT_EQ((*archive)->BoxEntryNames(),
            (std::vector<std::string>{"..-assets", "..-config", "..-migrations", "..-templates-html",
                                      "..-templates-mail"}));
  // An empty archive makes `Box::Find` fall back to the source folder on disk.
  Archive none;
  for (const std::string& name : BoxNames()) {
    SCOPED_TRACE(name);
    // With a root that does not exist, the box can come from the archive alone.
    auto packed = Box::Find(name, **archive, "/nonexistent");
    ASSERT_TRUE(packed.has_value()) << packed.error().Text();
    ASSERT_TRUE(packed->in_archive());
    auto source = Box::Find(name, none, KQ_SOURCE_ROOT);
    ASSERT_TRUE(source.has_value());
    // Both walks visit a folder before its contents and go through names in sorted order, so the
    // two lists can be compared directly.
    std::vector<std::string> in_source, in_archive;
    std::string entry = name;
    std::replace(entry.begin(), entry.end(), '/', '-');
    base::Error walked = source->Walk("", [&](std::string_view p, const FileInfo& info, const base::Error&) {
      // Skips files that packing leaves out on purpose. Returning no error lets the walk go on.
      if (LeftOutOfArchive(entry + "/" + std::string(p))) return base::Error();
      in_source.emplace_back(p);
      if (!info.is_dir) {
        // The placeholder turns a file missing from the archive into a failed comparison that
        // shows its path.
        EXPECT_EQ(packed->FindString(p).value_or("<missing>"), source->MustString(p)) << p;
      }
      return base::Error();
    });
    EXPECT_FALSE(walked) << walked.Text();
    walked = packed->Walk("", [&](std::string_view p, const FileInfo&, const base::Error&) {
      in_archive.emplace_back(p);
      return base::Error();
    });
    EXPECT_FALSE(walked) << walked.Text();
    EXPECT_EQ(in_archive, in_source);
  }
  // Names one file outright, because the comparison above would also pass if both sides lacked it.
  EXPECT_TRUE((*archive)->FindBox("..-config")->contains("defaults.package.toml"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace boxes
