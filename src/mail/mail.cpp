/*
 * Renders mails from box templates and delivers them, by default on detached threads. InitMail
 * fills one shared State, from which Build copies the settings and ReadTemplate the box, each
 * under its mutex. Send takes the current sender and counts the delivery as pending until its
 * thread is done, and WaitForSends waits for that count to reach zero. Before InitMail, rendering
 * fails with "mail: not initialised", and so does delivery unless SetMailer has supplied a sender.
 */
#include "mail/mail.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "boxes/box.h"
#include "models/user.h"

namespace mail {
namespace {

// The mutex guards every other member, including the pending count that the condition variable
// reports on.
struct State {
  std::mutex mu;
  Config config;
  std::shared_ptr<Sender> mailer;
  std::optional<boxes::Box> mail_box;

  // Background sends under way.
  std::condition_variable idle;
  int pending = 0;
};

State& St() {
  static State* s = new State;  // outlives detached sending threads
  return *s;
}

// Where template texts come from: the mail templates box.
base::Result<std::string> ReadTemplate(std::string_view name) {
  std::optional<boxes::Box> box;
  {
    std::lock_guard<std::mutex> lock(St().mu);
    // Works on a copy, so the look-up itself runs without the lock.
    box = St().mail_box;
  }
  if (!box) return base::Fail("mail: not initialised");
  return box->FindString(name);
}

base::Result<Message> Build(const models::User& user, std::string_view template_name,
                            std::string subject, bool url_first) {
  Config config;
  {
    // The lock must end with this block: executeTemplate below reaches ReadTemplate, which takes
    // the same non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(St().mu);
    config = St().config;
  }
  Message m;
  m.From = config.FromEmail;
  m.To = {user.Email};
  m.Subject = std::move(subject);
  // Both records hold the same two entries; only their order differs.
  texttemplate::Value data =
      url_first ? texttemplate::Value::MakeRecord(
                      "mail.data", {{"URL", config.AppURL}, {"User", UserData(user)}})
                : texttemplate::Value::MakeRecord(
                      "mail.data", {{"User", UserData(user)}, {"URL", config.AppURL}});
  auto body = executeTemplate(template_name, data);
  if (!body) return base::Fail(body.error());
  m.ContentType = "text/plain";
  m.Body = std::move(*body);
  return m;
}

}  // namespace

void InitMail(const Config& config) {
  SMTPOptions o;
  o.host = config.Host;
  o.port = config.Port;
  o.username = config.Username;
  o.password = config.Password;
  o.implicit_tls = config.Port == 465;
  auto sender = std::make_shared<SMTPSender>(std::move(o));
  boxes::Box box = boxes::MailTemplates();
  // The sender and the box are made before locking, so other threads wait only for the assignments
  // and see all three change together.
  std::lock_guard<std::mutex> lock(St().mu);
  St().config = config;
  St().mailer = std::move(sender);
  St().mail_box = std::move(box);
}

std::shared_ptr<Sender> Mailer() {
  std::lock_guard<std::mutex> lock(St().mu);
  return St().mailer;
}

void SetMailer(std::shared_ptr<Sender> sender) {
  std::lock_guard<std::mutex> lock(St().mu);
  St().mailer = std::move(sender);
}

base::Error Send(Message message) {
  std::shared_ptr<Sender> mailer = Mailer();
  // The sender is captured by shared pointer, so a later SetMailer neither redirects this delivery
  // nor destroys the sender under it.
  auto deliver = [mailer](const Message& m) -> base::Error {
    if (!mailer) return base::Error::New("mail: not initialised");
    return mailer->DialAndSend({m});
  };
  if (Sync.load()) return deliver(message);

  {
    std::lock_guard<std::mutex> lock(St().mu);
    // Counted before the thread starts. If the thread did this itself, WaitForSends could see zero
    // between the return of Send and the thread's first step.
    ++St().pending;
  }
  auto done = [] {
    std::lock_guard<std::mutex> lock(St().mu);
    if (--St().pending == 0) St().idle.notify_all();
  };
  try {
    std::thread([deliver, done, m = std::move(message)] {
      // An exception that left the thread function would end the process, so the delivery runs
      // inside Capture and its error is logged.
      base::Error err = base::Capture([&] { return deliver(m); });
      if (err) base::Std().Println("Unable to send email: err:", err.Text());
      done();
    }).detach();
  } catch (...) {
    // No thread to be had: the mail is lost, the request goes on.
    base::Std().Println("Unable to send email: err:", base::FromCurrentException().Text());
    // The thread that would have called this never started, so the count is taken back here;
    // otherwise WaitForSends would run into its timeout from then on.
    done();
  }
  return {};
}

bool WaitForSends(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(St().mu);
  // The predicate is tested before waiting, so this returns true at once when nothing is pending,
  // and a spurious wake-up does not end the wait.
  return St().idle.wait_for(lock, timeout, [] { return St().pending == 0; });
}

base::Result<std::string> executeTemplate(std::string_view name, const texttemplate::Value& data) {
  auto text = ReadTemplate(name);
  // A failed look-up, parse or execution ends the rendering with its own error, which Build passes
  // on instead of a message.
  if (!text) return text;
  auto tmpl = texttemplate::Template::Parse(std::string(name), *text);
  if (!tmpl) return base::Fail(tmpl.error());
  return tmpl->Execute(data);
}

texttemplate::Value UserData(const models::User& user) {
  using texttemplate::Value;
  return Value::MakeRecord("models.User", {
                                              {"ID", Value::Int(user.ID)},
                                              {"FirstName", user.FirstName},
                                              {"LastName", user.LastName},
                                              {"Email", user.Email},
                                              {"Admin", Value::Bool(user.Admin)},
                                              {"InviteNonce", user.InviteNonce},
                                              {"Name", user.Name},
                                          });
}

base::Result<Message> UserInviteEmail(const models::User& user) {
  return Build(user, "invite.txt", "KestroData Quillomere Invitation", /*url_first=*/true);
}

base::Result<Message> PasswordResetEmail(const models::User& user) {
  return Build(user, "password_reset.txt", "KestroData Quillomere User Password Reset",
               /*url_first=*/false);
}

}  // namespace mail
