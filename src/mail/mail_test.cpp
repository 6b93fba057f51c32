/*
 * Exercises the mail layer end to end: it builds invitation and password reset messages for a
 * sample user, sends them to a test SMTP server on the loopback address and checks what arrived or
 * what was logged. InitMail puts the configuration in shared state that the message builders and
 * Send then use, so it comes first in each test. Send normally hands the work to the background
 * and reports success, so a test has to call WaitForSends before it looks at the server or the
 * log. Setting the global Sync makes Send deliver at once and return the failure, and tests that
 * set it put it back.
 */
#include "mail/mail.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/smtp_test_server.h"
#include "models/user.h"

namespace mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SmtpServer;
using namespace std::chrono_literals;

// The nonce ends up at the end of both links. Password and Hash are filled in so that a template
// able to reach them would have something to show.
models::User Ann() {
  models::User u;
  u.ID = 7;
  u.FirstName = "Ann";
  u.LastName = "Smith";
  u.Email = "ann@example.com";
  u.InviteNonce = "f00dcafe-42";
  u.Password = "clear text";
  u.Hash = "$2a$10$hash";
  return u;
}

// The default URL has no slash at its end because the templates add a path that starts with one.
// The sender has a display name, so the tests can tell the full From header from the bare envelope
// address.
Config ConfigFor(int port, std::string app_url = "http://console.test:3000") {
  Config c;
  c.AppURL = std::move(app_url);
  c.Host = "127.0.0.1";
  c.Port = port;
  c.FromEmail = "Quillomere <noreply@console.test>";
  return c;
}

// Splits at each newline without an empty entry for a final one: "a\n\nb\n" gives "a", "", "b",
// since the loop ends once start reaches the size. A last line without a newline is kept too; nl
// is then npos and substr clamps the huge length to the end of the body.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    out.push_back(body.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Follows both messages from template to server. It compares whole bodies line by line, so a
// changed blank line in a template fails here as well as changed wording.
TEST(Mail, InvitationAndResetArriveWithTheirLinks) {
  SmtpServer server(SmtpServer::Options{});
  ASSERT_TRUE(server.ok()) << server.error();
  InitMail(ConfigFor(server.port()));

  auto invite = UserInviteEmail(Ann());
  ASSERT_TRUE(invite.has_value()) << invite.error().Text();
  auto reset = PasswordResetEmail(Ann());
  ASSERT_TRUE(reset.has_value()) << reset.error().Text();
  // False means no error, and here it says no more than that the send was started. Delivery is
  // proved by the server's messages below.
  EXPECT_FALSE(Send(*invite));
  EXPECT_FALSE(Send(*reset));
  // Without this wait, Messages() could be read while a background send is still running. It is an
  // ASSERT because the checks below mean nothing if the sends did not finish in time.
  ASSERT_TRUE(WaitForSends(30s));

  auto got = server.Messages();
  // An ASSERT, since got[0] and got[1] are indexed right after it.
  ASSERT_EQ(got.size(), 2u);
  // Background sends are not ordered.
  if (got[0].Header("Subject") != "KestroData Quillomere Invitation") std::swap(got[0], got[1]);
  for (const auto& m : got) {
    // The envelope sender is the bare address, while the From header below keeps the display name.
    // DialAndSend derives the first with AddressOf and Encode writes the second.
    EXPECT_EQ(m.mail_from, "noreply@console.test");
    EXPECT_THAT(m.rcpt_tos, ElementsAre("ann@example.com"));
    EXPECT_EQ(m.Header("From"), "Quillomere <noreply@console.test>");
    EXPECT_EQ(m.Header("To"), "ann@example.com");
    EXPECT_EQ(m.Header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_FALSE(m.Header("Date").empty());
    EXPECT_FALSE(m.Header("Message-ID").empty());
  }
  EXPECT_EQ(got[0].Header("Subject"), "KestroData Quillomere Invitation");
  EXPECT_THAT(Lines(got[0].Body()),
              ElementsAre("Ahoy!", "",
                          "You've been invited to KestroData Quillomere! Click the link below to "
                          "setup your account:",
                          "", "http://console.test:3000/users/activate/f00dcafe-42", "",
                          "- KestroData Quillomere"));
  // Lines drops the difference between a body with a final newline and one without, so that
  // newline is checked on its own.
  EXPECT_THAT(got[0].Body(), ::testing::EndsWith("Quillomere\n"));
  EXPECT_EQ(got[1].Header("Subject"), "KestroData Quillomere User Password Reset");
  EXPECT_THAT(Lines(got[1].Body()),
              ElementsAre("Ahoy!", "",
                          "You've requested a password reset to your KestroData Quillomere "
                          "account! Click the link below to proceed:",
                          "", "http://console.test:3000/auth/reset/f00dcafe-42", "",
                          "- KestroData Quillomere"));
}

TEST(Mail, LinksAppendToTheUrlAsGiven) {
  InitMail(ConfigFor(25, "https://console.test/"));
  auto invite = UserInviteEmail(Ann());
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->From, "Quillomere <noreply@console.test>");
  EXPECT_THAT(invite->To, ElementsAre("ann@example.com"));
  // There is no charset yet: Encode appends "; charset=UTF-8" when it writes the header.
  EXPECT_EQ(invite->ContentType, "text/plain");
  // The newlines on both sides show that the link stands alone on its line.
  EXPECT_THAT(invite->Body, HasSubstr("\nhttps://console.test//users/activate/f00dcafe-42\n"));
  auto reset = PasswordResetEmail(Ann());
  ASSERT_TRUE(reset.has_value());
  EXPECT_THAT(reset->Body, HasSubstr("\nhttps://console.test//auth/reset/f00dcafe-42\n"));
}

// UserData decides which fields of a user a template can reach. Names and the ID must render,
// while the password fields must make execution fail instead of printing an empty or real value.
TEST(Mail, TemplatesSeeTheUserButNotItsSecrets) {
  InitMail(ConfigFor(25));
  auto data = texttemplate::Value::MakeRecord("mail.data", {{"User", UserData(Ann())}});
  auto t = texttemplate::Template::Parse("t", "{{ .User.FirstName }} {{ .User.LastName }} {{ .User.ID }}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->Execute(data), "Ann Smith 7");
  for (const char* secret : {"Password", "Hash", "PasswordConfirmation", "OldPassword"}) {
    // fmt turns each doubled brace into a single one, so for "Hash" the template text becomes "{{
    // .User.Hash }}".
    auto s = texttemplate::Template::Parse("t", fmt::format("{{{{ .User.{} }}}}", secret));
    // Parsing has to succeed, which shows that the refusal below comes from looking up the field
    // at execution and not from bad template syntax.
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->Execute(data).has_value()) << secret;
  }
}

// An unknown template name comes back as an error value. The second half renders a known template
// through the same function, so the first failure cannot be blamed on executeTemplate failing for
// every name.
TEST(Mail, MissingTemplateIsAnError) {
  InitMail(ConfigFor(25));
  auto got = executeTemplate("nope.txt", texttemplate::Value("x"));
  EXPECT_FALSE(got.has_value());
  auto ok = executeTemplate("invite.txt",
                            texttemplate::Value::MakeRecord("d", {{"URL", "u"}, {"User", UserData(Ann())}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // The start of the link is the record's own URL value, here "u", followed directly by the path
  // and the nonce.
  EXPECT_THAT(*ok, HasSubstr("u/users/activate/f00dcafe-42"));
}

// Port 465 alone turns on TLS from the first byte; 25 and 587 start in plain text. The login and
// the port must reach the sender's options unchanged.
TEST(Mail, PortDecidesImplicitTls) {
  for (auto [port, implicit] : {std::pair{465, true}, {25, false}, {587, false}}) {
    Config c = ConfigFor(port);
    c.Username = "mailer";
    c.Password = "pw";
    InitMail(c);
    // The options belong to SMTPSender and not to the Sender interface, hence the cast. The
    // pointer is fetched anew for each port because InitMail has just run again.
    auto* sender = dynamic_cast<SMTPSender*>(Mailer().get());
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->options().implicit_tls, implicit) << port;
    EXPECT_EQ(sender->options().port, port);
    EXPECT_EQ(sender->options().username, "mailer");
  }
}

// A mail server that cannot be reached never fails the request that sent the
// mail: Send succeeds at once and the failure is only logged.
TEST(Mail, UnreachableServerIsLoggedNotReturned) {
  // Kept alive for the whole test, as both sends below use its port.
  base::RefusingLoopbackPort refusing;
  const int port = refusing.port();
  InitMail(ConfigFor(port));
  auto invite = UserInviteEmail(Ann());
  ASSERT_TRUE(invite.has_value());

  ::testing::internal::CaptureStderr();
  // Capturing starts before Send and ends after the wait, because the background failure may be
  // logged at any moment in between.
  base::Error err = Send(*invite);
  bool drained = WaitForSends(30s);
  // Ends the capture before any ASSERT can leave the test; otherwise stderr would stay captured
  // for the tests that follow.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err);
  ASSERT_TRUE(drained);
  EXPECT_THAT(log, HasSubstr(fmt::format("Unable to send email: err: smtp 127.0.0.1:{}:", port)));

  // The synchronous mode returns the failure instead.
  Sync = true;
  err = Send(*invite);
  // Reset before the result is checked, so that later tests get background sending again.
  Sync = false;
  EXPECT_TRUE(err);
}

// The user's address carries a CRLF and a second header. Building the message does not check it;
// Encode refuses it inside DialAndSend before a connection is opened, so the server sees no
// message.
TEST(Mail, HeaderInjectionThroughTheUsersAddressIsRefused) {
  SmtpServer server(SmtpServer::Options{});
  ASSERT_TRUE(server.ok()) << server.error();
  InitMail(ConfigFor(server.port()));
  models::User u = Ann();
  u.Email = "ann@example.com\r\nBcc: evil@example.com";
  auto invite = UserInviteEmail(u);
  ASSERT_TRUE(invite.has_value());
  // In background mode the refusal would go to the log; with Sync set, Send returns it and the
  // exact text can be compared.
  Sync = true;
  base::Error err = Send(*invite);
  Sync = false;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mail: header \"To\" contains a line break");
  EXPECT_TRUE(server.Messages().empty());
}

// An address stored before the console refused addresses outside ASCII is
// not mailed raw: nothing reaches the server, and the log says why.
TEST(Mail, AnAddressOutsideASCIIIsLoggedNotSent) {
  SmtpServer server(SmtpServer::Options{});
  ASSERT_TRUE(server.ok()) << server.error();
  InitMail(ConfigFor(server.port()));
  models::User u = Ann();
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // gap, the "b" after \xb3 would become part of the escape. The two bytes are the UTF-8 form of
  // one accented letter.
  u.Email = "b\xc3\xb3" "b@example.com";
  auto invite = UserInviteEmail(u);
  ASSERT_TRUE(invite.has_value());
  ::testing::internal::CaptureStderr();
  base::Error err = Send(*invite);
  bool drained = WaitForSends(30s);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The address is checked on the background path, so Send itself still reports no error.
  EXPECT_FALSE(err);
  ASSERT_TRUE(drained);
  EXPECT_THAT(log, HasSubstr("Unable to send email: err: mail: address \"b\xc3\xb3" "b@example.com\" holds characters "
                             "other than ASCII"));
  EXPECT_TRUE(server.Messages().empty());
}

}  // namespace
}  // namespace mail
