// The console's mailer: invitation and password-reset mails.
//
// InitMail, called once while the configuration is loaded, keeps the mail
// settings, makes the SMTP sender (implicit TLS exactly when the port is
// 465, see sender.h) and looks up the mail templates box. Nothing is
// connected then. The builders render a template of that box into a
// message; Send hands the message to the sender on a thread of its own, so
// the request that asked for it never waits for or fails because of the mail
// server: a failed delivery is only logged on the standard logger as
// "Unable to send email: err: <text>".
//
// Thread safety: InitMail runs on the start-up thread before any request
// (tests may call it again between cases). Everything else may be called from
// any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mail/message.h"
#include "mail/sender.h"
#include "texttemplate/template.h"

namespace models {
struct User;
}

namespace mail {

// The mail settings.
struct Config {
  std::string AppURL;  // the console's public base address; links start with it
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;  // empty: no login
  std::string Password;
  std::string FromEmail;  // the sender of every message
};

// When true, Send delivers on the calling thread and returns the delivery's
// error. The console leaves it false.
inline std::atomic<bool> Sync{false};

// Keeps the settings, makes the SMTP sender and looks up the templates box
// (a missing box ends the process, as every box look-up does).
void InitMail(const Config& config);

// The sender made by InitMail (null before it); tests may replace it.
std::shared_ptr<Sender> Mailer();
void SetMailer(std::shared_ptr<Sender> sender);

// Sends the message in the background and returns no error at once (see
// Sync). A delivery failure is logged, never returned.
base::Error Send(Message message);

// Waits until every background send has ended, or the timeout has passed;
// true when none is left. For orderly shutdown and tests.
bool WaitForSends(std::chrono::milliseconds timeout);

// Renders the named template of the mail templates box with `data`.
base::Result<std::string> executeTemplate(std::string_view name, const texttemplate::Value& data);

// The template data of a console user: its ID, FirstName, LastName, Email,
// Admin, InviteNonce and Name. Passwords and the password hash are left out.
texttemplate::Value UserData(const models::User& user);

// The invitation ("KestroData Quillomere Invitation", invite.txt with URL and
// User) and the password-reset message ("KestroData Quillomere User Password
// Reset", password_reset.txt with User and URL) to the user's e-mail
// address, from FromEmail. A template that is missing or fails gives its
// error and no message.
base::Result<Message> UserInviteEmail(const models::User& user);
base::Result<Message> PasswordResetEmail(const models::User& user);

}  // namespace mail
