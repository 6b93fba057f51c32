// Runs the query corpus in testdata/corpus.txt through the parser and
// renderer in process, and once through the built tools/kql executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/reduce.h"

namespace kestrodb::kestroql {
namespace {

namespace fs = std::filesystem;

// One input line of a corpus file paired with its expected output; `line` is the 1-based line
// number of the input, used in failure messages.
struct CorpusCase {
  int line = 0;
  std::string input;
  std::string want;
  bool oneWay = false;  // the canonical text is not meant to parse back
};

// The corpus files and the kql mode each is run in.
struct CorpusFile {
  const char* name;
  const char* flag;  // kql's command-line flag; empty for queries
};
// The flag strings serve twice: render() branches on them in process, and runThroughKql() pastes
// them into the kql command line.
constexpr CorpusFile kCorpora[] = {
    {"corpus.txt", ""},
    {"statement_corpus.txt", ""},
    {"expr_corpus.txt", "--expr"},
    {"reduce_corpus.txt", "--reduce"},
    {"privileges_corpus.txt", "--privileges"},
};

// Pairs each input line with the next result line. An input followed by another input is replaced
// by it, and a result with no input pending is skipped. A file that can't be opened gives an empty
// vector, so callers have to check the size.
std::vector<CorpusCase> loadCorpus(const char* name) {
  std::ifstream in(fs::path(KQ_SOURCE_ROOT) / "src/kestrodb/kestroql/testdata" / name);
  std::vector<CorpusCase> cases;
  std::string line;
  int n = 0;
  CorpusCase pending;
  bool havePending = false;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind("=> ", 0) == 0 || line == "=>" || line.rfind("=>1 ", 0) == 0) {
      if (havePending) {
        pending.oneWay = line.rfind("=>1 ", 0) == 0;
        // The prefix is "=> " (3) or "=>1 " (4). For "=>1 a" the size 5 exceeds 4 and leaves "a";
        // a bare "=>" has size 2, so the wanted text is empty.
        const std::size_t skip = pending.oneWay ? 4 : 3;
        pending.want = line.size() > skip ? line.substr(skip) : "";
        cases.push_back(pending);
        havePending = false;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // Blank lines are skipped as separators, so an empty input has to be spelled <empty>. The
    // assignment also resets oneWay to false.
    pending = {n, line == "<empty>" ? "" : line, ""};
    havePending = true;
  }
  return cases;
}

// What kql prints for one input line.
std::string render(std::string_view flag, std::string_view text) {
  std::string canonical;
  if (flag == "--privileges") return PrivilegesText(text);
  if (flag.empty()) {
    auto q = ParseQuery(text);
    if (!q) return "error: " + q.error().Text();
    canonical = (*q)->String();
  } else {
    auto e = ParseExpr(text);
    if (!e) return "error: " + e.error().Text();
    canonical = flag == "--reduce" ? Reduce(*e, nullptr)->String() : (*e)->String();
  }
  // Newlines become a backslash and an n, so that multi-line text fits the single result line of
  // the corpus.
  std::string out;
  for (char c : canonical) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs kql over the inputs of `cases` and compares its lines.
void runThroughKql(const fs::path& kql, std::string_view flag, const std::vector<CorpusCase>& cases) {
  const fs::path input = fs::temp_directory_path() / ("kql-corpus-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, which flushes the file before the child process reads it.
    std::ofstream out(input);
    for (const CorpusCase& c : cases) out << c.input << '\n';
  }
  const std::string cmd = "'" + kql.string() + "' " + std::string(flag) + " < '" + input.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, got);
  // pclose waits for the child to exit, so the input file can be removed only after it.
  EXPECT_EQ(::pclose(p), 0);
  fs::remove(input);

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Has to stop the function, since the next line indexes cases[i]; too few lines are caught by
    // the count check after the loop.
    ASSERT_LT(i, cases.size()) << "extra output: " << line;
    EXPECT_EQ(line, cases[i].want) << "line " << cases[i].line << ": " << cases[i].input;
  }
  EXPECT_EQ(i, cases.size());
}

TEST(Corpus, InProcess) {
  for (const CorpusFile& file : kCorpora) {
    SCOPED_TRACE(file.name);
    const std::vector<CorpusCase> cases = loadCorpus(file.name);
    ASSERT_GT(cases.size(), 10u);
    for (const CorpusCase& c : cases) {
      EXPECT_EQ(render(file.flag, c.input), c.want) << "line " << c.line << ": " << c.input;
      // Canonical text parses back to itself.
      if (!c.oneWay && file.flag != std::string_view("--privileges") && c.want.rfind("error: ", 0) != 0 && c.want.find("\\n") == std::string::npos) {
        // Reduced text is parsed back with --expr, so the check covers parsing and printing
        // without reducing a second time.
        EXPECT_EQ(render(file.flag == std::string_view("--reduce") ? "--expr" : file.flag, c.want),
                  c.want)
            << "line " << c.line;
      }
    }
  }
}

TEST(Corpus, ThroughTheKqlTool) {
  const fs::path kql = fs::path(KQ_BINARY_ROOT) / "kql";
  ASSERT_TRUE(fs::exists(kql)) << kql;
  for (const CorpusFile& file : kCorpora) {
    SCOPED_TRACE(file.name);
    runThroughKql(kql, file.flag, loadCorpus(file.name));
  }
}

}  // namespace
}  // namespace kestrodb::kestroql
