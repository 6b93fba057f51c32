/*
 * Turns a Message into the text that SMTP carries and extracts bare addresses from mailbox
 * strings. Encode first refuses values that could add header lines, then writes the headers and
 * the quoted-printable body; both its mailboxes and the Message-ID domain go through AddressOf, so
 * one set of address rules holds throughout. Failures come back as results with a "mail:" text.
 * The one state kept between calls is a random generator per thread.
 */
#include "mail/message.h"

#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"

namespace mail {
namespace {

// Upper case, as quoted-printable asks for: "=C3", not "=c3".
constexpr char kHex[] = "0123456789ABCDEF";

// CR and LF each count on their own, since some mail servers take a lone one as the end of a line.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header text as is when it is ASCII, else as encoded words
// ("=?UTF-8?b?...?="), each of whole UTF-8 characters, folded onto
// continuation lines.
std::string EncodeHeaderText(std::string_view s) {
  // ASCII text is neither encoded nor folded, so callers have to rule out line breaks beforehand,
  // as Encode does.
  if (base::IsAscii(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // At most 42 bytes per word: they become 56 Base64 characters, and with the 12 of "=?UTF-8?b?"
    // and "?=" the word is 68 long, under the limit of 75 for an encoded word. The byte at end is
    // the first one left out; if it is a continuation byte, its character has to move whole into
    // the next word. Stopping at i + 1 makes each pass advance even on invalid UTF-8.
    size_t end = std::min(s.size(), i + 42);
    // Do not split a UTF-8 sequence: back up over continuation bytes.
    while (end < s.size() && end > i + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // CRLF and a space continue the header on the next line; readers drop that white space between
    // two encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?b?" + base::Base64Encode(s.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// "Name <addr>" with a non-ASCII name encoded, or the address alone.
base::Result<std::string> EncodeMailbox(std::string_view mailbox) {
  // Validates the whole mailbox first, so the code below can split at "<" without checking the
  // brackets again.
  auto addr = AddressOf(mailbox);
  if (!addr) return addr;
  size_t lt = mailbox.find('<');
  if (lt == std::string_view::npos) return *addr;
  std::string_view name = mailbox.substr(0, lt);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  if (name.empty()) return "<" + *addr + ">";
  return EncodeHeaderText(name) + " <" + *addr + ">";
}

// The day and month names come from fixed tables because the header needs English ones whatever
// the locale. The time is broken down in UTC, which is why "+0000" can be a constant.
std::string FormatDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills a local tm, so threads that encode at the same time do not share a
  // buffer.
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Takes the address from between the brackets, or trims the whole string when there are none, then
// checks the parts around the last "@". The ASCII rule covers the address alone, so a display name
// may hold other characters.
base::Result<std::string> AddressOf(std::string_view mailbox) {
  for (unsigned char c : mailbox) {
    // Looks at the display name too, so no control character but a tab gets through anywhere in
    // the mailbox. The {:?} format escapes such characters, which keeps the error text on one
    // line.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return base::Fail(fmt::format("mail: malformed address {:?}", mailbox));
    }
  }
  std::string_view addr = mailbox;
  size_t lt = mailbox.find('<');
  if (lt != std::string_view::npos) {
    // Searching from lt on guarantees gt > lt, so the length gt - lt - 1 below cannot wrap around.
    size_t gt = mailbox.find('>', lt);
    // The missing bracket is handled apart because npos + 1 wraps to 0 and would yield the whole
    // mailbox as the rest. Only blanks may follow ">".
    std::string_view rest = gt == std::string_view::npos ? "" : mailbox.substr(gt + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (gt == std::string_view::npos || !rest.empty()) {
      return base::Fail(fmt::format("mail: malformed address {:?}", mailbox));
    }
    addr = mailbox.substr(lt + 1, gt - lt - 1);
  } else {
    while (!addr.empty() && (addr.front() == ' ' || addr.front() == '\t')) addr.remove_prefix(1);
    while (!addr.empty() && (addr.back() == ' ' || addr.back() == '\t')) addr.remove_suffix(1);
  }
  size_t at = addr.rfind('@');
  // Both sides of the "@" must be non-empty: "@example.com" has at == 0, and for "ann@" at + 1
  // equals the size.
  if (addr.empty() || at == std::string_view::npos || at == 0 || at + 1 == addr.size()) {
    return base::Fail(fmt::format("mail: malformed address {:?}", mailbox));
  }
  for (unsigned char c : addr) {
    // The unsigned char matters: as a signed char, a byte from 0x80 up would be negative and count
    // as <= 0x20, giving the malformed error instead of the ASCII one below. A comma or bracket
    // could make one recipient read as several.
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == '"') {
      return base::Fail(fmt::format("mail: malformed address {:?}", mailbox));
    }
  }
  // Such an address needs a server that offers SMTPUTF8, which the console
  // does not ask for: it is refused rather than sent raw.
  if (!base::IsAscii(addr)) {
    return base::Fail(fmt::format(
        "mail: address {:?} holds characters other than ASCII; the console sends no mail to such addresses",
        std::string(addr)));
  }
  return std::string(addr);
}

// Works line by line, dropping the CR of a CRLF so that both line end styles give the same output.
// Encoded bytes go through put as one token, so a soft break cannot fall inside "=C3". With 200
// plain letters the output has lines of 75, 75 and 50, the first two closed by "=".
std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t line_len = 0;
  auto put = [&](std::string_view token) {
    // Keep room for the soft break's "=" within 76 characters.
    if (line_len + token.size() > 75) {
      out += "=\r\n";
      line_len = 0;
    }
    out += token;
    line_len += token.size();
  };
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      // A blank at the end of a line must be encoded, since mail servers may strip it: "a \n"
      // becomes "a=20" and CRLF.
      bool last = i + 1 == line.size();
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        char lit[1] = {static_cast<char>(c)};
        put(std::string_view(lit, 1));
      } else {
        char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
        put(std::string_view(enc, 3));
      }
    }
    // Tested after the line is written, so text without a final newline keeps its last line and
    // gets no CRLF added.
    if (nl == std::string_view::npos) break;
    out += "\r\n";
    line_len = 0;
    start = nl + 1;
  }
  return out;
}

// All checks come before any output. The line break checks run ahead of EncodeMailbox, which would
// also refuse such a value but without naming the header at fault.
base::Result<std::string> Encode(const Message& m, std::chrono::system_clock::time_point date,
                                 std::string_view message_id) {
  auto refuse = [](std::string_view header) {
    return base::Fail(fmt::format("mail: header \"{}\" contains a line break", header));
  };
  if (HasLineBreak(m.From)) return refuse("From");
  for (const auto& to : m.To) {
    if (HasLineBreak(to)) return refuse("To");
  }
  if (HasLineBreak(m.Subject)) return refuse("Subject");
  if (HasLineBreak(m.ContentType)) return refuse("Content-Type");
  if (HasLineBreak(message_id) || message_id.find_first_of("<>") != std::string_view::npos) {
    return refuse("Message-ID");
  }
  if (m.To.empty()) return base::Fail("mail: message has no recipient");

  auto from = EncodeMailbox(m.From);
  if (!from) return base::Fail(from.error());
  std::string to_line;
  for (const auto& to : m.To) {
    auto enc = EncodeMailbox(to);
    if (!enc) return base::Fail(enc.error());
    if (!to_line.empty()) to_line += ", ";
    to_line += *enc;
  }

  std::string out;
  out += "Date: " + FormatDate(date) + "\r\n";
  out += "Message-ID: <" + std::string(message_id) + ">\r\n";
  out += "From: " + *from + "\r\n";
  out += "To: " + to_line + "\r\n";
  out += "Subject: " + EncodeHeaderText(m.Subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  std::string type = m.ContentType.empty() ? "text/plain" : m.ContentType;
  out += "Content-Type: " + type + "; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += QuotedPrintable(m.Body);
  // Text handed to SMTP should end in CRLF. An empty body already does, through the blank line
  // after the headers; a body such as "abc" gets one added.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string NewMessageID(std::string_view from_address) {
  // One generator per thread, seeded once, needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string domain = "localhost";
  // A malformed sender falls back to "localhost" here without an error; Encode reports it when it
  // checks From.
  if (auto addr = AddressOf(from_address)) domain = addr->substr(addr->rfind('@') + 1);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{:016x}{:016x}.{}@{}", rng(), rng(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), domain);
}

}  // namespace mail
