// Mail messages and their encoding for SMTP.
//
// A Message holds the headers "From", "To" and "Subject" and one body part.
// Encode turns it into the text sent after SMTP's DATA: the headers (with
// "Date", "Message-ID" and the MIME headers added), a blank line and the body
// as UTF-8, quoted-printable, with CRLF line ends. Header values that hold a
// CR or LF (which could add headers or recipients) are refused.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mail {

struct Message {
  // "ann@example.com" or "Ann Smith <ann@example.com>".
  std::string From;
  std::vector<std::string> To;
  std::string Subject;
  // The body's content type ("text/plain"); empty while the message has no
  // body.
  std::string ContentType;
  std::string Body;
};

// The bare address of "Name <addr>" or "addr"; fails for an empty or
// malformed address, one holding white space or control characters, and one
// holding characters other than ASCII (which would need SMTPUTF8).
base::Result<std::string> AddressOf(std::string_view mailbox);

// Quoted-printable encoding of UTF-8 text: line ends become CRLF, encoded
// lines are at most 76 characters (soft breaks "=" CRLF), and white space at
// a line's end is encoded.
std::string QuotedPrintable(std::string_view text);

// The message text as sent. `date` becomes the Date header; `message_id` is
// the Message-ID header's value without angle brackets.
base::Result<std::string> Encode(const Message& m, std::chrono::system_clock::time_point date,
                                 std::string_view message_id);

// A fresh, unique Message-ID value (without angle brackets) for a message
// from `from_address`: random hex digits, "@" and the address's domain.
std::string NewMessageID(std::string_view from_address);

}  // namespace mail
