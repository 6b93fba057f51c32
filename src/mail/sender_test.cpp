/*
 * Runs SMTPSender against a test SMTP server in its different modes: plain, STARTTLS, implicit TLS
 * and with a login. Small helpers build the message, the client options that fit a running server
 * and the server's own options; a test then changes the one option it is about. The failure tests
 * check the error and, where a server is running, also that no further message reached it.
 * DialAndSend is synchronous, so the server's messages can be read as soon as it returns.
 */
#include "mail/sender.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/smtp_test_server.h"

namespace mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SmtpServer;

// The body has a line with a lone dot and one that starts with a dot, the two cases SMTP has to
// escape, as a lone dot ends the message.
Message Note(std::string to, std::string subject) {
  Message m;
  m.From = "Quillomere <noreply@console.test>";
  m.To = {std::move(to)};
  m.Subject = std::move(subject);
  m.ContentType = "text/plain";
  m.Body = "Hello\n.\n.leading dot\n";
  return m;
}

// Trusts the test certificate, so TLS succeeds unless a test clears ca_file. The timeouts are
// shorter than the defaults to keep a hanging test brief.
SMTPOptions To(const SmtpServer& s) {
  SMTPOptions o;
  o.host = "127.0.0.1";
  o.port = s.port();
  o.ca_file = testing::TestCertificate().cert;
  o.connect_timeout_seconds = 5;
  o.timeout_seconds = 20;
  return o;
}

SmtpServer::Options Server(bool starttls = false, bool smtps = false, std::string credentials = "") {
  SmtpServer::Options o;
  o.starttls = starttls;
  o.smtps = smtps;
  o.credentials = std::move(credentials);
  return o;
}

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in and so
// has to be inside the test itself. It also declares the server in the test's scope, where it
// lives until the test ends.
#define START_SERVER(var, options) \
  SmtpServer var(options);         \
  ASSERT_TRUE(var.ok()) << var.error()

// The messages arrive in the order given, so they can be indexed without sorting. The second
// recipient has a display name, which must show in the To header but not in the envelope.
TEST(SMTPSender, SendsEveryMessageOnOnePlainConnection) {
  START_SERVER(server, Server());
  SMTPSender sender(To(server));
  base::Error err = sender.DialAndSend(
      {Note("ann@example.com", "first"), Note("Bob <bob@example.com>", "second")});
  ASSERT_FALSE(err) << err.Text();

  auto got = server.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].mail_from, "noreply@console.test");
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("ann@example.com"));
  EXPECT_THAT(got[1].rcpt_tos, ElementsAre("bob@example.com"));
  EXPECT_EQ(got[0].Header("Subject"), "first");
  EXPECT_EQ(got[1].Header("Subject"), "second");
  EXPECT_EQ(got[1].Header("To"), "Bob <bob@example.com>");
  // Lines that begin with a dot survive SMTP's end-of-data marker.
  EXPECT_EQ(got[0].Body(), "Hello\n.\n.leading dot\n");
  // With no user name set and no STARTTLS offered, the sender goes on without TLS.
  EXPECT_FALSE(got[0].tls);
  // Each message gets its own ID, even within one call.
  EXPECT_NE(got[0].Header("Message-ID"), got[1].Header("Message-ID"));
  EXPECT_THAT(got[0].Header("Date"), ::testing::EndsWith("+0000"));
}

// No user name is set, so TLS is optional here; the test shows that it is still used when the
// server offers it.
TEST(SMTPSender, UpgradesWithStartTlsWhenOffered) {
  START_SERVER(server, Server(/*starttls=*/true));
  SMTPSender sender(To(server));
  base::Error err = sender.DialAndSend({Note("ann@example.com", "over tls")});
  ASSERT_FALSE(err) << err.Text();
  auto got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);
  EXPECT_EQ(got[0].user, "");
}

// Both sides have to agree: the server speaks TLS at once, and implicit_tls selects the smtps URL
// on the client.
TEST(SMTPSender, ImplicitTlsFromTheFirstByte) {
  START_SERVER(server, Server(false, /*smtps=*/true));
  SMTPOptions o = To(server);
  o.implicit_tls = true;
  SMTPSender sender(o);
  base::Error err = sender.DialAndSend({Note("ann@example.com", "smtps")});
  ASSERT_FALSE(err) << err.Text();
  auto got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);

  // A plain client cannot talk to it.
  o.implicit_tls = false;
  // The plain client waits for a greeting while the server waits for a TLS handshake, so a timeout
  // may be what ends the call. One second keeps that short.
  o.timeout_seconds = 1;
  EXPECT_TRUE(SMTPSender(o).DialAndSend({Note("ann@example.com", "plain")}));
}

// The password contains a space, which shows that it reaches the server whole.
TEST(SMTPSender, LogsInOverTls) {
  START_SERVER(server, Server(true, false, "mailer:s3cret pass"));
  SMTPOptions o = To(server);
  o.username = "mailer";
  o.password = "s3cret pass";
  base::Error err = SMTPSender(o).DialAndSend({Note("ann@example.com", "with login")});
  ASSERT_FALSE(err) << err.Text();
  auto got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);
  EXPECT_EQ(got[0].user, "mailer");

  // The same server now rejects the login. The count below stays at 1, so the second message was
  // not accepted.
  o.password = "wrong";
  EXPECT_TRUE(SMTPSender(o).DialAndSend({Note("ann@example.com", "bad login")}));
  EXPECT_EQ(server.Messages().size(), 1u);
}

// With a user name the password must never cross a plain connection: a
// server that offers no STARTTLS is refused before anything is sent.
TEST(SMTPSender, RefusesToLogInWithoutTls) {
  START_SERVER(server, Server(false, false, "mailer:secret"));
  SMTPOptions o = To(server);
  o.username = "mailer";
  o.password = "secret";
  base::Error err = SMTPSender(o).DialAndSend({Note("ann@example.com", "x")});
  ASSERT_TRUE(err);
  // The "smtp host:port" prefix shows that the failure came from the transfer and not from the
  // checks made before connecting.
  EXPECT_THAT(err.Text(), HasSubstr(fmt::format("smtp 127.0.0.1:{}:", server.port())));
  EXPECT_TRUE(server.Messages().empty());
}

// TLS is optional without a user name, but that covers only a server that offers none: once
// STARTTLS has begun, a certificate that cannot be verified fails the call instead of falling back
// to plain text.
TEST(SMTPSender, VerifiesTheServersCertificate) {
  START_SERVER(server, Server(/*starttls=*/true));
  SMTPOptions o = To(server);
  o.ca_file.clear();  // the system's trust store does not know the test certificate
  base::Error err = SMTPSender(o).DialAndSend({Note("ann@example.com", "x")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(server.Messages().empty());

}

// Covers the checks made before a handle is created, first on the messages and then on the
// options.
TEST(SMTPSender, MalformedMessagesFailBeforeConnecting) {
  START_SERVER(server, Server());
  SMTPSender sender(To(server));
  // The good first message is not sent either: everything is checked first.
  base::Error err = sender.DialAndSend(
      {Note("ann@example.com", "fine"), Note("ann@example.com\r\nRCPT TO:<evil@example.com>", "x")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mail: header \"To\" contains a line break");
  // This address has no line break, so it passes that check and is refused by AddressOf for its
  // missing "@".
  err = sender.DialAndSend({Note("not-an-address", "x")});
  EXPECT_THAT(err.Text(), HasSubstr("malformed address"));
  EXPECT_TRUE(server.Messages().empty());

  // These cases need no server, and the exact texts show which check fired. The host is checked
  // before the port, so the port cases use a valid host.
  struct BadOptions {
    const char* host;
    int port;
    const char* want;
  } bad[] = {
      {"", 25, "mail: no SMTP host configured"},
      {"evil.example/path", 25, "mail: invalid SMTP host \"evil.example/path\""},
      {"user@host", 25, "mail: invalid SMTP host \"user@host\""},
      {"127.0.0.1", 0, "mail: invalid SMTP port 0"},
      {"127.0.0.1", 70000, "mail: invalid SMTP port 70000"},
  };
  for (const auto& b : bad) {
    SMTPOptions o;
    o.host = b.host;
    o.port = b.port;
    EXPECT_EQ(SMTPSender(o).DialAndSend({Note("ann@example.com", "x")}).Text(), b.want);
  }
}

// Uses a port that refuses connections, so the failure comes from libcurl and is returned to the
// caller.
TEST(SMTPSender, UnreachableServerIsAnError) {
  SMTPOptions o;
  base::RefusingLoopbackPort refusing;
  o.host = "127.0.0.1";
  o.port = refusing.port();
  o.connect_timeout_seconds = 5;
  base::Error err = SMTPSender(o).DialAndSend({Note("ann@example.com", "x")});
  ASSERT_TRUE(err);
  // Only the prefix is compared, since the rest of the text is libcurl's own wording.
  EXPECT_THAT(err.Text(), HasSubstr(fmt::format("smtp 127.0.0.1:{}:", o.port)));
}

}  // namespace
}  // namespace mail
