// Runs the built executable the way a user does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/cmd.h"
#include "cmd/write_config.h"

extern char** environ;

namespace cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The status stays -1 when the shell could not be spawned or the program was ended by a signal, so
// no expected exit code can match it by accident.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file; tests that
// care about the difference check for existence separately.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// mkdtemp rewrites the six X in place, hence the writable array. The caller removes the folder.
fs::path TempDir() {
  char tmpl[] = "/tmp/kq-cmd-test.XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// Runs `binary args...` in `cwd`, collecting its output in files.
Outcome Exec(const fs::path& binary, const std::vector<std::string>& args, const fs::path& cwd) {
  fs::path logs = TempDir();
  std::string out = (logs / "out").string(), err = (logs / "err").string();
  // Here $1 is the working folder; after the shift, "$@" is the binary with its arguments, each
  // kept whole even with spaces in it. exec puts the program in the shell's place, so the status
  // waited for below is the program's own.
  std::string script = "cd \"$1\" && shift && exec \"$@\" >\"$OUT\" 2>\"$ERR\" </dev/null";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", cwd.string(), binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into the strings of argv, which must not change or go away before the spawn.
  // The list ends with a null pointer, as posix_spawn requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // This replaces the whole environment: a variable set in the test process, such as KQ_ENV below,
  // does not reach the program.
  std::vector<std::string> env = {"OUT=" + out, "ERR=" + err, "PATH=/usr/bin:/bin"};
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid;
  Outcome r;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, cargv.data(), cenv.data()) != 0) return r;
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A program that returns 255 gives 255 here; one killed by a signal has no exit code and gives
  // -1.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  fs::remove_all(logs);
  return r;
}

const fs::path kBinary = fs::path(KQ_BINARY_ROOT) / "kestrodata-quillomere";

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    // The executable alone, copied into an otherwise empty folder, run from
    // another empty folder: everything it needs is inside it.
    bin_dir_ = TempDir();
    work_ = TempDir();
    binary_ = bin_dir_ / "kestrodata-quillomere";
    // copy_file carries the permissions over too, so the copy can be executed.
    fs::copy_file(kBinary, binary_);
  }
  void TearDown() override {
    fs::remove_all(bin_dir_);
    fs::remove_all(work_);
  }
  Outcome Cmd(const std::vector<std::string>& args) { return Exec(binary_, args, work_); }

  fs::path bin_dir_, work_, binary_;
};

TEST_F(ExecutableTest, VersionNeedsNoConfiguration) {
  // The configuration named here does not exist, so success shows that version never loads it, on
  // whichever side of the subcommand the option stands. Surplus words are taken by the
  // subcommand's ignored arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"},
           {"version", "-c", "no/such/file.toml"},
           {"--config", "no/such/file.toml", "version"},
           {"version", "surplus", "words"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Cmd(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Kestro Quillomere Web UI (Version: 1.0.0)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ExecutableTest, CommandLineErrorsExit255) {
  // The cases are an unknown subcommand, an unknown option before and after a subcommand is named,
  // and -c without its value, alone and under init.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"--bogus"}, {"version", "--bogus"}, {"-c"}, {"init", "-c"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Cmd(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.out.empty());  // the error text is repeated on standard output
  }
  // Checked after all the cases: even the init with a broken option must stop at parsing, before
  // it writes a configuration.
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(ExecutableTest, BareRootPrintsHelp) {
  Outcome r = Cmd({});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Kestro Quillomere Web UI (Version: 1.0.0)"));
  EXPECT_THAT(r.out, HasSubstr("--config"));
  EXPECT_THAT(r.out, HasSubstr("path to the configuration file for this application"));
  auto at = [&](const char* s) { return r.out.find(s); };
  ASSERT_NE(at("init"), std::string::npos);
  // find gives the first occurrence, so these lines compare where each name is first mentioned in
  // the whole help text, descriptions included. A description that names a later command can break
  // the order.
  EXPECT_LT(at("init"), at("migrate"));
  EXPECT_LT(at("migrate"), at("server"));
  EXPECT_LT(at("server"), at("version"));
  EXPECT_EQ(Cmd({"--help"}).status, 0);
}

TEST_F(ExecutableTest, MigrateAndServerNeedTheirConfiguration) {
  // The work folder is empty, so x.toml is missing. That run fails with 1 and a stat message, not
  // with 255, shows that it is accepted as another name for server.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"migrate"}, {"server"}, {"run", "-c", "x.toml"}, {"-c", "x.toml", "run"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Cmd(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error with specified path: stat "));
    EXPECT_THAT(r.err, HasSubstr(": no such file or directory\n"));
  }
}

// Must equal what initBanner builds, byte for byte, for the path that the next test passes to
// init; change the two together.
const char kBanner[] =
    "\n"
    "Configurating Kestro Quillomere\n"
    "\n"
    "==================================================================\n"
    "\n"
    "Kestro Quillomere relies on configuration you provide at startup\n"
    "using the -c (or --config) argument to specify its location:\n"
    "\n"
    "$ kestro-quillomere server -c some/new/folder/console.toml\n"
    "\n";

TEST_F(ExecutableTest, InitWritesTheDefaultsPrivately) {
  const std::string defaults = Slurp(fs::path(KQ_SOURCE_ROOT) / "config/defaults.package.toml");
  // Slurp gives an empty text for a missing file, so this stops the test before the comparisons
  // below lose their meaning.
  ASSERT_THAT(defaults, HasSubstr("shared-secret"));
  const fs::path target = work_ / "some/new/folder/console.toml";

  Outcome r = Cmd({"init", "-c", "some/new/folder/console.toml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(Slurp(target), defaults);
  // Exactly 0600: the file holds the shared secret, so neither the group nor others may read it.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_directory(work_ / "some/new/folder"));

  // Run again over an edited file: refused, the file named and kept as it is.
  std::ofstream(target) << "edited";
  // Widening the mode to 0644 lets the last step prove that --force sets the permissions anew and
  // does not keep those of the old file.
  fs::permissions(target, fs::perms(0644));
  r = Cmd({"--config", "some/new/folder/console.toml", "init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("some/new/folder/console.toml already exists"));
  EXPECT_THAT(r.err, HasSubstr("--force"));
  EXPECT_EQ(Slurp(target), "edited");

  // With --force the edited, world-readable file is replaced, and private again.
  r = Cmd({"--config", "some/new/folder/console.toml", "init", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(target), defaults);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ExecutableTest, InitReportsPathsItCannotWrite) {
  std::ofstream(work_ / "plain-file") << "x";
  fs::create_directories(work_ / "a-folder.toml");
  // The first path needs a folder below a regular file, which cannot be created; the second is
  // itself a folder, which a file cannot replace.
  for (const char* path : {"plain-file/sub/console.toml", "a-folder.toml"}) {
    SCOPED_TRACE(path);
    Outcome r = Cmd({"init", "-c", path});
    EXPECT_EQ(r.status, 1);
    // The banner is printed before the write is tried, so it appears even when init fails.
    EXPECT_THAT(r.out, HasSubstr("Configurating Kestro Quillomere"));
    EXPECT_THAT(r.err, HasSubstr(path));
  }
  EXPECT_EQ(Slurp(work_ / "plain-file"), "x");
  EXPECT_TRUE(fs::is_empty(work_ / "a-folder.toml"));
}

TEST(WriteConfigFileTest, NeverWritesAnEmptyText) {
  fs::path dir = TempDir();
  fs::path existing = dir / "console.toml";
  std::ofstream(existing) << "url = \"http://x\"\n";
  // The refusal of an empty text has to leave a file that is already there untouched, and below,
  // must not create a new one either.
  EXPECT_FALSE(WriteConfigFile(existing.string(), "").ok());
  EXPECT_EQ(Slurp(existing), "url = \"http://x\"\n");
  EXPECT_FALSE(WriteConfigFile((dir / "new.toml").string(), "").ok());
  EXPECT_FALSE(fs::exists(dir / "new.toml"));
  EXPECT_FALSE(WriteConfigFile("", "text").ok());
  // Something else at the path (a link to another file included) is never
  // replaced without overwrite.
  fs::create_symlink(dir / "elsewhere", dir / "link.toml");
  // The link points at nothing, so a check that follows links would find the path free. The link
  // itself must count as existing, and writing through it would have created "elsewhere".
  base::Error err = WriteConfigFile((dir / "link.toml").string(), "text");
  EXPECT_TRUE(err.Is(kErrConfigExists)) << err.Text();
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(WriteConfigFile(existing.string(), "text").Is(kErrConfigExists));
  // An Error converts to true when it holds a failure, so false here means that the write
  // succeeded.
  EXPECT_FALSE(WriteConfigFile(existing.string(), "text", /*overwrite=*/true));
  EXPECT_EQ(Slurp(existing), "text");
  fs::remove_all(dir);
}

// The run mode is read once, on first use; this test binary sets it first.
const bool kDevelopmentMode = (setenv("KQ_ENV", "development", 1), true);

TEST(ShowVersionTest, EmptyVersionShowsTheRunMode) {
  ASSERT_TRUE(kDevelopmentMode);
  Version = "";
  EXPECT_EQ(showVersion(), "Kestro Quillomere Web UI (Version: DEVELOPMENT)");
  // Version is shared by the whole process; ending on a set value keeps the empty one from
  // reaching a later test.
  Version = "1.0.0";
  EXPECT_EQ(showVersion(), "Kestro Quillomere Web UI (Version: 1.0.0)");
}

}  // namespace
}  // namespace cmd
