/*
 * Checks the exact text of finished lines by giving the logger a sink that collects them in
 * memory. The cases cover layout, escaping and the length bound; those that compare whole lines
 * turn the date off, since it changes from run to run. The death test instead goes through the
 * standard logger and its real stream.
 */
#include "base/logger.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_text.h"

namespace base {
namespace {

TEST(LoggerTest, LineLayout) {
  std::vector<std::string> lines;
  Logger lg([&](std::string_view l) { lines.emplace_back(l); }, "[jobs]");
  lg.Print("started");
  lg.Print("already ends\n");
  lg.Println("a", " b", 3);
  ASSERT_EQ(lines.size(), 3u);
  std::regex layout(R"(^\[jobs\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} started\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  // The first line feed is also the last character, so none was added to the one the message
  // brought.
  EXPECT_EQ(lines[1].find("\n"), lines[1].size() - 1);
  EXPECT_TRUE(lines[2].ends_with(" a  b 3\n")) << lines[2];
}

TEST(LoggerTest, WithoutDateTime) {
  std::string out;
  Logger lg([&](std::string_view l) { out += l; }, "", false);
  lg.Printf("Completed {} in {}", 200, "1ms");
  EXPECT_EQ(out, "Completed 200 in 1ms\n");
}

TEST(LoggerTest, EveryMessageStaysOneLine) {
  std::vector<std::string> lines;
  Logger lg([&](std::string_view l) { lines.emplace_back(l); }, "", false);
  // Only the final line feed is dropped before escaping; the carriage return and line feed in the
  // middle come out as visible text and cannot start a forged second line.
  lg.Print("GET /x\r\nCompleted 200 FAKE\x1b[0m\tend\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GET /x\\r\\nCompleted 200 FAKE\\x1b[0m\\tend\n");
}

// Unicode's line breaks and bytes that are not UTF-8 are escaped too; other
// UTF-8 text stays as it is.
TEST(LoggerTest, UnicodeLineBreaksAndStrayBytesAreEscaped) {
  std::vector<std::string> lines;
  Logger lg([&](std::string_view l) { lines.emplace_back(l); }, "", false);
  // \xC3 is a lead byte without its continuation, and \xED\xA0\x80 encodes a surrogate, which
  // UTF-8 forbids, so each of these bytes is escaped singly.
  lg.Print("a\u2028b\u2029c\u0085d \xFF\xC3 \xED\xA0\x80 r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "a\\u2028b\\u2029c\\u0085d \\xff\\xc3 \\xed\\xa0\\x80 r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80\n");
}

// A message that quotes a long text is cut at the line bound, the prefix
// and the date counted.
TEST(LoggerTest, LinesAreCutAtTheBound) {
  std::vector<std::string> lines;
  Logger lg([&](std::string_view l) { lines.emplace_back(l); }, "[metaclient] ");
  // Each \xff grows to four characters when escaped, so the text would reach 3.6 million
  // characters uncut.
  lg.Print("Change password " + std::string(900000, '\xff'));
  ASSERT_EQ(lines.size(), 1u);
  // The extra 1 is the line feed, appended after the cut.
  EXPECT_LE(lines[0].size(), GetLogBounds().line_bytes + 1);
  EXPECT_TRUE(lines[0].ends_with(" bytes left out]\n")) << lines[0].substr(lines[0].size() - 60);
  EXPECT_NE(lines[0].find(" Change password \\xff\\xff"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Std().Fatal("could not start"), testing::ExitedWithCode(1), "could not start");
}

}  // namespace
}  // namespace base
