/*
 * Runs the same box tests against a folder on disk and against an archive appended to a fake
 * executable, so both sources must give the same answers. A temporary source tree is built for
 * each test, and the archive variant packs it, reads it back and moves the folder away before
 * opening the box. Lookups, refusals, opening and walking then go through that one box, while two
 * separate tests cover finding a box and which source wins.
 */
#include "boxes/box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boxes/packer.h"
#include "boxes/path.h"

namespace boxes {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A source tree with one box "../data" whose names sort differently as whole
// paths than folder by folder ("sub-x.txt" < "sub/..." but "sub" < "sub-x.txt").
class BoxFixture {
 public:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  BoxFixture() {
    char tmpl[] = "/tmp/kq-box-test.XXXXXX";
    root_ = mkdtemp(tmpl);
    WriteFile(root_ / "data/b.txt", "bee");
    WriteFile(root_ / "data/a.txt", "ay");
    WriteFile(root_ / "data/sub-x.txt", "");
    // The length is given explicitly because the text starts with a NUL; without it the string
    // would come out empty.
    WriteFile(root_ / "data/sub/z.bin", std::string("\0\x01\xff", 3));
    WriteFile(root_ / "data/sub/deep/c.txt", "sea");
    WriteFile(root_ / "outside.txt", "secret");
    exe_ = (root_ / "fake-exe").string();
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    WriteFile(exe_, "\x7f" "ELF not really an executable");
  }
  ~BoxFixture() { fs::remove_all(root_); }

  fs::path root_;
  std::string exe_;
};

enum class Source { kDisk, kArchive };

class BoxTest : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (GetParam() == Source::kArchive) {
      ASSERT_FALSE(AppendArchive(fx_.exe_, fx_.root_.string(), {"../data"}));
      auto read = Archive::Read(fx_.exe_);
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      archive_ = *read;
      // The tree on disk must not be consulted any more.
      fs::rename(fx_.root_ / "data", fx_.root_ / "data-moved");
    } else {
      // An empty archive has no such box, so Find falls through to the folder on disk.
      archive_ = std::make_shared<const Archive>();
    }
    auto box = Box::Find("../data", *archive_, fx_.root_.string());
    ASSERT_TRUE(box.has_value()) << box.error().Text();
    box_.emplace(*box);
  }

  // Members are destroyed in reverse order, so the box goes before the archive it points into, and
  // the temporary tree goes last.
  BoxFixture fx_;
  std::shared_ptr<const Archive> archive_;
  std::optional<Box> box_;
};

TEST_P(BoxTest, ReadsFiles) {
  EXPECT_EQ(box_->name(), "../data");
  EXPECT_EQ(box_->in_archive(), GetParam() == Source::kArchive);
  EXPECT_EQ(box_->FindString("a.txt").value(), "ay");
  EXPECT_EQ(box_->FindString("sub/deep/c.txt").value(), "sea");
  EXPECT_EQ(box_->MustBytes("sub/z.bin"), std::string("\0\x01\xff", 3));
  EXPECT_EQ(box_->MustString("sub-x.txt"), "");

  // A folder counts as missing here: "sub" exists, but FindString serves files.
  for (const char* missing : {"nope.txt", "sub/nope", "sub"}) {
    SCOPED_TRACE(missing);
    auto r = box_->FindString(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNotFound())) << r.error().Text();
  }
  EXPECT_DEATH(box_->MustString("nope.txt"), "nope.txt");
}

TEST_P(BoxTest, RefusesPathsLeavingTheBox) {
  for (std::string bad : std::vector<std::string>{"../outside.txt", "/a.txt", "sub/../../outside.txt", "%2e%2e/outside.txt",
                          "..\\outside.txt", std::string("a.txt\0", 6)}) {
    // Each bad name is tried twice, as given and with a leading "/", so that the rooted form
    // accepted by Open opens no way around the checks.
    SCOPED_TRACE(bad);
    auto r = box_->FindString(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrPathRefused())) << r.error().Text();
    if (bad.starts_with('/')) continue;  // rooted names are fine for Open
    auto o = box_->Open("/" + bad);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().Is(ErrPathRefused())) << o.error().Text();
  }
  EXPECT_FALSE(box_->Walk("../", [](auto, auto&, auto&) { return base::Error(); }).ok());
}

TEST_P(BoxTest, OpensFilesAndFoldersByRootedPath) {
  auto root = box_->Open("/");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_TRUE(root->info.is_dir);

  auto sub = box_->Open("/sub/");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->info.is_dir);

  auto f = box_->Open("/sub/deep/c.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->info.is_dir);
  EXPECT_EQ(f->data, "sea");
  EXPECT_EQ(f->info.size, 3u);
  // The archive keeps file times (to the zip format's two seconds).
  auto age = std::chrono::system_clock::now() - f->info.mod_time;
  // Five minutes absorbs the rounding of archived times, yet a time shifted by a whole hour would
  // still fail.
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  auto missing = box_->Open("/generated/app.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
}

TEST_P(BoxTest, WalksFolderByFolderInNameOrder) {
  std::vector<std::string> seen;
  base::Error err = box_->Walk("", [&](std::string_view path, const FileInfo& info, const base::Error& e) {
    EXPECT_TRUE(e.ok()) << e.Text();
    // Folders get a trailing "/" and every entry its size, so "sub/:0" is a folder and
    // "sub-x.txt:0" an empty file.
    seen.push_back(std::string(path) + (info.is_dir ? "/" : "") + ":" + std::to_string(info.size));
    return base::Error();
  });
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"./:0", "a.txt:2", "b.txt:3", "sub/:0", "sub/deep/:0",
                                            "sub/deep/c.txt:3", "sub/z.bin:3", "sub-x.txt:0"}));
}

TEST_P(BoxTest, WalkStopsAtTheVisitorsErrorAndReportsMissingRoots) {
  static const base::Error kStop = base::Error::New("stop");
  std::vector<std::string> seen;
  // A rooted start is accepted, but the visited paths come back without the leading "/". Stopping
  // at "sub/deep" leaves its c.txt and the later z.bin unvisited.
  base::Error err = box_->Walk("/sub", [&](std::string_view path, const FileInfo&, const base::Error&) {
    seen.emplace_back(path);
    return path == "sub/deep" ? kStop : base::Error();
  });
  EXPECT_EQ(err, kStop);
  EXPECT_EQ(seen, (std::vector<std::string>{"sub", "sub/deep"}));

  base::Error got;
  // A missing root still reaches the visitor, which receives the lookup error and decides what
  // Walk returns.
  err = box_->Walk("nope", [&](std::string_view, const FileInfo&, const base::Error& e) {
    got = e;
    return e;
  });
  EXPECT_TRUE(got.Is(ErrNotFound()));
  EXPECT_EQ(err, got);
}

INSTANTIATE_TEST_SUITE_P(Sources, BoxTest, ::testing::Values(Source::kDisk, Source::kArchive),
                         [](const auto& info) {
                           return info.param == Source::kDisk ? std::string("Disk") : std::string("Archive");
                         });

TEST(BoxFindTest, BoxMissingEverywhereOrAbsoluteIsRefused) {
  BoxFixture fx;
  Archive empty;
  // The names cover a box that does not exist, an absolute folder that does exist, and an existing
  // path that is a file rather than a folder.
  for (const char* name : {"../nothing", "/tmp", "../outside.txt"}) {
    SCOPED_TRACE(name);
    auto box = Box::Find(name, empty, fx.root_.string());
    ASSERT_FALSE(box.has_value());
    EXPECT_NE(box.error().Text().find(std::string("could not locate box \"") + name + "\""),
              std::string::npos)
        << box.error().Text();
  }
}

TEST(BoxFindTest, ArchiveWinsOverDisk) {
  BoxFixture fx;
  ASSERT_FALSE(AppendArchive(fx.exe_, fx.root_.string(), {"../data"}));
  // The disk copy changes after packing, so reading "ay" proves that the bytes came from the
  // archive.
  WriteFile(fx.root_ / "data/a.txt", "changed on disk");
  auto archive = Archive::Read(fx.exe_);
  ASSERT_TRUE(archive.has_value());
  auto box = Box::Find("../data", **archive, fx.root_.string());
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->FindString("a.txt").value(), "ay");
}

}  // namespace
}  // namespace boxes
