// Sending mail over SMTP.
//
// Sender is what the mailer needs of a mail server connection; SMTPSender is
// the real one, built on libcurl:
//  - implicit TLS (the connection is TLS from its first byte) when
//    `implicit_tls` is set, which the mailer does exactly for port 465;
//  - otherwise a plain connection, upgraded with STARTTLS when the server
//    offers it. When a user name is set, TLS is required: a server that does
//    not offer STARTTLS is refused before the password could be sent;
//  - server certificates are always verified (system trust store, or
//    `ca_file` when given);
//  - with a user name the sender logs in when the server offers AUTH, with
//    the strongest mechanism both sides know;
//  - every message gets its own Date and Message-ID headers.
//
// Thread safety: SMTPSender is immutable after construction; DialAndSend may
// be called from several threads at once, each call using its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "mail/message.h"

namespace mail {

class Sender {
 public:
  virtual ~Sender() = default;
  // Opens one connection to the mail server, sends the messages in order and
  // closes the connection. Messages are checked before anything is sent: a
  // malformed one fails the call without connecting.
  virtual base::Error DialAndSend(const std::vector<Message>& messages) = 0;
};

struct SMTPOptions {
  std::string host;
  std::int64_t port = 25;
  std::string username;  // empty: no login
  std::string password;
  bool implicit_tls = false;
  std::string ca_file;  // PEM trust anchors; empty: the system's
  long connect_timeout_seconds = 15;
  long timeout_seconds = 120;  // for the whole of one message
};

class SMTPSender : public Sender {
 public:
  explicit SMTPSender(SMTPOptions options);
  base::Error DialAndSend(const std::vector<Message>& messages) override;
  const SMTPOptions& options() const { return options_; }

 private:
  SMTPOptions options_;
};

}  // namespace mail
