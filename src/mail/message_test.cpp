/*
 * Checks the encoding functions on fixed inputs, without a server. Tables of input and expected
 * output cover quoted-printable text and address parsing, with an empty expectation standing for a
 * refusal in the latter. Long lines are checked by decoding them again with a small decoder kept
 * here, and Encode is compared with a complete message text. The refusal tests each spoil one
 * value of an otherwise valid sample.
 */
#include "mail/message.h"

#include <regex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mail {
namespace {

using ::testing::HasSubstr;

// Decodes quoted-printable text back to the original with CRLF line ends.
std::string DecodeQP(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // The soft break has to be tested before the hex case: otherwise std::stoi would get CR LF as
    // its digits and throw.
    if (in[i] == '=' && i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 2;
    } else if (in[i] == '=' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      // Literal characters and real line ends are copied, as is an "=" with fewer than two
      // characters after it.
      out += in[i];
    }
  }
  return out;
}

// Pairs each rule with its neighbour: blanks are encoded at a line's end but kept inside a line,
// and LF and CRLF input both give CRLF. The text "\n\n" shows that empty lines survive.
TEST(QuotedPrintable, EncodesWhatMustBeEncoded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ahoy!\n", "Ahoy!\r\n"},
      {"a=b", "a=3Db"},
      {"trailing space \nand tab\t", "trailing space=20\r\nand tab=09"},
      {"inner  spaces\tkept", "inner  spaces\tkept"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {"crlf\r\nline\n", "crlf\r\nline\r\n"},
      {"\n\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.in;
}

// The input aims at the edges of the line limit. The 75 letters y fill a line exactly, so the
// blank after them, written as "=20", has to move behind a soft break. The run of \xC3 bytes fits
// 25 tokens of three characters to a line, and none may be cut.
TEST(QuotedPrintable, LongLinesAreSoftBrokenAndDecodeToTheOriginal) {
  std::string text =
      "You've requested a password reset to your KestroData Quillomere account! Click the "
      "link below to proceed:\n" +
      std::string(200, 'x') + "=" + std::string(80, '\xC3') + "\n" + std::string(75, 'y') + " \n";
  std::string enc = QuotedPrintable(text);
  size_t start = 0;
  while (start < enc.size()) {
    size_t end = enc.find("\r\n", start);
    if (end == std::string::npos) end = enc.size();
    // The limit counts the "=" of a soft break but not the CRLF, which is why end is the position
    // of the CR.
    EXPECT_LE(end - start, 76u) << enc.substr(start, end - start);
    start = end + 2;
  }
  // The encoder writes CRLF for every newline, so the original has to be converted in the same way
  // before the comparison.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(DecodeQP(enc), crlf);
}

// The refused inputs each break one rule, such as a missing "@", an empty side, an unclosed
// bracket or text after it. The last three rows show that bytes outside ASCII are refused in the
// address, on either side of the "@", but accepted in the display name.
TEST(AddressOf, AcceptsBareAndNamedAddressesOnly) {
  struct Case {
    const char* in;
    const char* want;  // "" = refused
  } cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"  ann@example.com ", "ann@example.com"},
      {"Ann Smith <ann@example.com>", "ann@example.com"},
      {"<ann@example.com>", "ann@example.com"},
      {"", ""},
      {"ann", ""},
      {"@example.com", ""},
      {"ann@", ""},
      {"ann smith@example.com", ""},
      {"Ann <ann@example.com", ""},
      {"Ann <ann@example.com> extra", ""},
      {"a,b@example.com", ""},
      {"ann@example.com\r\nRCPT TO:<x@y>", ""},
      // Would need SMTPUTF8, which the console does not ask for.
      {"b\xc3\xb3" "b@example.com", ""},
      {"B\xc3\xb3" "b <bob@ex\xc3\xa4mple.com>", ""},
      {"B\xc3\xb3" "b <bob@example.com>", "bob@example.com"},
  };
  for (const auto& c : cases) {
    auto got = AddressOf(c.in);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      // The failure text names the input, since one loop serves the whole table.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A message that Encode accepts. Its body holds an "=" and an empty line, so the expected text
// shows both the escaping and the new line ends.
Message Sample() {
  Message m;
  m.From = "Quillomere <noreply@console.test>";
  m.To = {"ann@example.com"};
  m.Subject = "KestroData Quillomere Invitation";
  m.ContentType = "text/plain";
  m.Body = "Ahoy!\n\nline = two\n";
  return m;
}

// With the date and the Message-ID passed in, the output is fully determined and can be compared
// as one string, including the order of the headers.
TEST(Encode, WritesHeadersAndAQuotedPrintableBody) {
  auto date = std::chrono::system_clock::from_time_t(1797187166);  // Sun, 13 Dec 2026 18:39:26 UTC
  auto text = Encode(Sample(), date, "abc.123@console.test");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "Date: Sun, 13 Dec 2026 18:39:26 +0000\r\n"
            "Message-ID: <abc.123@console.test>\r\n"
            "From: Quillomere <noreply@console.test>\r\n"
            "To: ann@example.com\r\n"
            "Subject: KestroData Quillomere Invitation\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Ahoy!\r\n\r\nline =3D two\r\n");

  // The second message mixes both kinds of value. "J\xC3\xB6rg" is five bytes and encodes to eight
  // Base64 characters with one "=" of padding, while the address beside it stays readable; the
  // ASCII name "Bob" is left as it is.
  Message m = Sample();
  m.Subject = "Einladung f\xC3\xBCr Sie";
  m.From = "J\xC3\xB6rg <noreply@console.test>";
  m.To = {"ann@example.com", "Bob <bob@example.com>"};
  auto enc = Encode(m, date, "x@y");
  ASSERT_TRUE(enc.has_value());
  EXPECT_THAT(*enc, HasSubstr("Subject: =?UTF-8?b?RWlubGFkdW5nIGbDvHIgU2ll?=\r\n"));
  EXPECT_THAT(*enc, HasSubstr("From: =?UTF-8?b?SsO2cmc=?= <noreply@console.test>\r\n"));
  EXPECT_THAT(*enc, HasSubstr("To: ann@example.com, Bob <bob@example.com>\r\n"));
}

// Covers CRLF, a lone LF and a lone CR, as each could start a new header. The "To" case appends a
// second recipient, so checking the first one alone would not pass.
TEST(Encode, RefusesLineBreaksInHeaderValues) {
  auto date = std::chrono::system_clock::now();
  struct Case {
    const char* header;
    // Lambdas without captures convert to plain function pointers, which lets the table hold them.
    void (*spoil)(Message&);
  } cases[] = {
      {"From", [](Message& m) { m.From = "noreply@console.test\r\nBcc: evil@example.com"; }},
      {"To", [](Message& m) { m.To.push_back("ann@example.com\nBcc: evil@example.com"); }},
      {"Subject", [](Message& m) { m.Subject = "Hi\rBcc: evil@example.com"; }},
      {"Content-Type", [](Message& m) { m.ContentType = "text/plain\r\nX: y"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one spoiled value does not carry over into the next.
    Message m = Sample();
    c.spoil(m);
    auto got = Encode(m, date, "id@x");
    ASSERT_FALSE(got.has_value()) << c.header;
    EXPECT_EQ(got.error().Text(), fmt::format("mail: header \"{}\" contains a line break", c.header));
  }
  // The ID is written between angle brackets, so a ">" in it would close them early; it is refused
  // along with the line break.
  EXPECT_FALSE(Encode(Sample(), date, "id@x>\r\nBcc: e@x").has_value());
  // A message without recipients is an error, not a message with an empty To line.
  Message none = Sample();
  none.To.clear();
  EXPECT_FALSE(Encode(none, date, "id@x").has_value());
}

TEST(NewMessageID, IsUniqueAndUsesTheSendersDomain) {
  std::string a = NewMessageID("Q <noreply@console.test>");
  std::string b = NewMessageID("Q <noreply@console.test>");
  EXPECT_NE(a, b);
  // The 32 hex digits are two 64-bit random numbers, each padded with zeros to 16, followed by a
  // dot and the time in nanoseconds. The domain comes from inside the brackets, so no ">" may
  // trail it.
  EXPECT_TRUE(std::regex_match(a, std::regex(R"([0-9a-f]{32}\.[0-9]+@console\.test)"))) << a;
  // An unusable sender address still yields an ID, with a fixed domain.
  EXPECT_THAT(NewMessageID("not an address"), ::testing::EndsWith("@localhost"));
}

}  // namespace
}  // namespace mail
