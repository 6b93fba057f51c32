// Runs the query corpus in testdata/corpus.txt through the parser and
// renderer in process, and once through the built tools/kql executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

namespace fs = std::filesystem;

struct CorpusCase {
  int line = 0;
  std::string input;
  std::string want;
};

std::vector<CorpusCase> loadCorpus() {
  std::ifstream in(fs::path(KQ_SOURCE_ROOT) / "src/kestrodb/kestroql/testdata/corpus.txt");
  std::vector<CorpusCase> cases;
  std::string line;
  int n = 0;
  CorpusCase pending;
  bool havePending = false;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind("=> ", 0) == 0 || line == "=>") {
      if (havePending) {
        pending.want = line.size() > 3 ? line.substr(3) : "";
        cases.push_back(pending);
        havePending = false;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    pending = {n, line == "<empty>" ? "" : line, ""};
    havePending = true;
  }
  return cases;
}

// What kql prints for one input line.
std::string render(std::string_view text) {
  auto q = ParseQuery(text);
  if (!q) return "error: " + q.error().Text();
  std::string out;
  for (char c : (*q)->String()) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(Corpus, InProcess) {
  const std::vector<CorpusCase> cases = loadCorpus();
  ASSERT_GT(cases.size(), 20u);
  for (const CorpusCase& c : cases) {
    EXPECT_EQ(render(c.input), c.want) << "corpus line " << c.line << ": " << c.input;
    // Canonical text parses back to itself.
    if (c.want.rfind("error: ", 0) != 0 && c.want.find("\\n") == std::string::npos) {
      EXPECT_EQ(render(c.want), c.want) << "corpus line " << c.line;
    }
  }
}

TEST(Corpus, ThroughTheKqlTool) {
  const fs::path kql = fs::path(KQ_BINARY_ROOT) / "kql";
  ASSERT_TRUE(fs::exists(kql)) << kql;
  const std::vector<CorpusCase> cases = loadCorpus();
  const fs::path input = fs::temp_directory_path() / ("kql-corpus-" + std::to_string(::getpid()));
  {
    std::ofstream out(input);
    for (const CorpusCase& c : cases) out << c.input << '\n';
  }
  const std::string cmd = "'" + kql.string() + "' < '" + input.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, got);
  EXPECT_EQ(::pclose(p), 0);
  fs::remove(input);

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, cases.size()) << "extra output: " << line;
    EXPECT_EQ(line, cases[i].want) << "corpus line " << cases[i].line << ": " << cases[i].input;
  }
  EXPECT_EQ(i, cases.size());
}

}  // namespace
}  // namespace kestrodb::kestroql
