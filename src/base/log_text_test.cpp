#include "base/log_text.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i++) out += s;
  return out;
}

// Every text is escaped as ever and, where its escaped form passes the
// room, cut after a whole character with the count of the bytes left out,
// all within the room: the escapes cannot multiply a text past it.
TEST(LogText, BoundedEscapes) {
  const std::string u2028 = "\u2028";
  struct Case {
    const char* name;
    std::string in;
    std::size_t room;
    std::string want;
  } cases[] = {
      {"short text as it is", "GET /x", 64, "GET /x"},
      {"controls and stray bytes", "a\r\nb\t\x01\x7f\xff", 64, "a\\r\\nb\\t\\x01\\x7f\\xff"},
      {"line separators", "a\u2028b\u2029c\u0085", 64, "a\\u2028b\\u2029c\\u0085"},
      {"exactly at the bound", std::string(64, 'a'), 64, std::string(64, 'a')},
      {"escapes exactly at the bound", std::string(16, '\xff'), 64, Repeat("\\xff", 16)},
      {"one byte past the bound", std::string(65, 'a'), 64, std::string(24, 'a') + "...[41 bytes left out]"},
      {"long ASCII", std::string(900000, 'a'), 100, std::string(60, 'a') + "...[899940 bytes left out]"},
      {"long 0xFF", std::string(900000, '\xff'), 100, Repeat("\\xff", 15) + "...[899985 bytes left out]"},
      {"long U+2028", Repeat(u2028, 300000), 100, Repeat("\\u2028", 10) + "...[899970 bytes left out]"},
      // A UTF-8 character or an escape is never split by the cut.
      {"mixed", Repeat("\xc3\xa9\xff\n", 1000), 100,
       Repeat("\xc3\xa9\\xff\\n", 7) + "\xc3\xa9...[3970 bytes left out]"},
      {"room below the mark", std::string(100, 'a'), 10, "...[100 bytes left out]"},
  };
  for (const auto& c : cases) {
    std::string out = "> ";
    AppendEscaped(out, c.in, c.room);
    EXPECT_EQ(out, "> " + c.want) << c.name;
    if (c.room >= kLogCutMarkBytes) EXPECT_LE(out.size() - 2, c.room) << c.name;
    EXPECT_EQ(out.find('\n'), std::string::npos) << c.name;
  }
  // Unbounded, the whole text; kept bytes stay as they are.
  EXPECT_EQ(EscapeControl(std::string(5000, '\xff')), Repeat("\\xff", 5000));
  EXPECT_EQ(EscapeControl("\x1b[31m500\x1b[0m\n", "\x1b"), "\x1b[31m500\x1b[0m\\n");
}

// Cut without escaping: whole characters within the room, the rest counted;
// bytes that are no UTF-8 are cut where they fall.
TEST(LogText, CutTextKeepsWholeCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"fits", std::string(64, 'a'), std::string(64, 'a')},
      {"ASCII", std::string(65, 'a'), std::string(24, 'a') + "...[41 bytes left out]"},
      // 24 bytes kept would end inside a two-, three- or four-byte character.
      {"two-byte", "a" + Repeat("\xc3\xa9", 40), "a" + Repeat("\xc3\xa9", 11) + "...[58 bytes left out]"},
      {"three-byte", "a" + Repeat("\xe2\x82\xac", 30), "a" + Repeat("\xe2\x82\xac", 7) + "...[69 bytes left out]"},
      {"four-byte", "a" + Repeat("\xf0\x9f\x98\x80", 20), "a" + Repeat("\xf0\x9f\x98\x80", 5) + "...[60 bytes left out]"},
      {"no UTF-8", std::string(100, '\x80'), std::string(24, '\x80') + "...[76 bytes left out]"},
  };
  for (const auto& c : cases) {
    const std::string got = CutText(c.in, 64);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), 64u) << c.name;
  }
}

// Cut for a client's JSON or page: what those escape counts as its longest
// escape, so that the shown form stays within the room.
TEST(LogText, CutShownCountsWhatJSONAndHTMLEscape) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"fits", std::string(64, 'a'), std::string(64, 'a')},
      {"fits, escaped", std::string(10, '<') + std::string(4, 'a'), std::string(10, '<') + std::string(4, 'a')},
      {"ASCII", std::string(65, 'a'), std::string(24, 'a') + "...[41 bytes left out]"},
      {"angle brackets", std::string(20, '<'), std::string(4, '<') + "...[16 bytes left out]"},
      {"quotes and a backslash", "a\\\"'=`&>" + std::string(60, 'b'), std::string("a\\\"'") + "...[64 bytes left out]"},
      {"control", std::string(11, '\x01'), std::string(4, '\x01') + "...[7 bytes left out]"},
      {"no UTF-8", std::string(100, '\xff'), std::string(4, '\xff') + "...[96 bytes left out]"},
      {"two-byte", "a" + Repeat("\xc3\xa9", 40), "a" + Repeat("\xc3\xa9", 11) + "...[58 bytes left out]"},
      {"four-byte", "a" + Repeat("\xf0\x9f\x98\x80", 20), "a" + Repeat("\xf0\x9f\x98\x80", 5) + "...[60 bytes left out]"},
  };
  for (const auto& c : cases) {
    const std::string got = CutShown(c.in, 64);
    EXPECT_EQ(got, c.want) << c.name;
    // Shown as JSON, at most the room.
    std::size_t shown = 0;
    for (char ch : got) shown += std::string_view("\\\"'<>&=`").find(ch) != std::string_view::npos ||
                                         static_cast<unsigned char>(ch) < 0x20 || ch == '\xff'
                                     ? 6
                                     : 1;
    EXPECT_LE(shown, 64u) << c.name;
  }
  // A long text is read no further than the room.
  EXPECT_EQ(CutShown(std::string(900000, '<'), 2048), std::string(334, '<') + "...[899666 bytes left out]");
}

TEST(LogText, ValuesTakeTheConfiguredBound) {
  const LogBounds was = GetLogBounds();
  EXPECT_EQ(was.value_bytes, 2048u);
  EXPECT_EQ(was.line_bytes, 8192u);
  SetLogBounds({.value_bytes = 100, .line_bytes = 1000});
  EXPECT_EQ(LogValue(std::string(900000, '\xff')), Repeat("\\xff", 15) + "...[899985 bytes left out]");
  EXPECT_EQ(LogValue("/clusters/1"), "/clusters/1");
  // Bounds below their least are raised to it.
  SetLogBounds({.value_bytes = 1, .line_bytes = 1});
  EXPECT_EQ(GetLogBounds().value_bytes, kMinLogValueBytes);
  EXPECT_EQ(GetLogBounds().line_bytes, kMinLogLineBytes);
  SetLogBounds(was);
}

}  // namespace
}  // namespace base
