/*
 * Delivers messages over SMTP with libcurl. DialAndSend validates the host and port and encodes
 * every message before it creates a curl handle, then sends the prepared texts one after another
 * on that handle. For each message libcurl pulls the text through ReadBody, which tracks its
 * position in an Upload. Strings and lists handed to libcurl are owned on this side and have to
 * outlive the transfer that reads them.
 */
#include "mail/sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace mail {
namespace {

// curl_global_init must run before other libcurl calls and is not thread safe in every build, so
// call_once guards it even if several senders are constructed at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A cursor over text owned elsewhere: the string must stay alive and unchanged until the transfer
// ends.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t ReadBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  // Hands out what fits in the buffer or what is left, whichever is smaller. Once pos reaches the
  // size this is 0, which libcurl takes as the end of the upload.
  size_t n = std::min(size * nitems, up->data->size() - up->pos);
  std::memcpy(buf, up->data->data() + up->pos, n);
  up->pos += n;
  return n;
}

// The host part of the server URL. Characters that would change what the URL
// names are refused; IPv6 literals get their brackets.
base::Result<std::string> UrlHost(const std::string& host) {
  if (host.empty()) return base::Fail("mail: no SMTP host configured");
  if (host.find_first_of("/?#@ \t\r\n\\%") != std::string::npos) {
    return base::Fail(fmt::format("mail: invalid SMTP host \"{}\"", host));
  }
  // "::1" becomes "[::1]", because its colons would otherwise run into the port; a host that
  // already starts with a bracket is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// Ties the recipient list to a scope, so that it is freed on the error return as well. The append
// function copies each string and returns the head of the list.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Append(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

// The global setup happens here, so it is done before any DialAndSend can create a handle.
SMTPSender::SMTPSender(SMTPOptions options) : options_(std::move(options)) { GlobalInit(); }

base::Error SMTPSender::DialAndSend(const std::vector<Message>& messages) {
  if (messages.empty()) return {};
  auto host = UrlHost(options_.host);
  if (!host) return host.error();
  // The option is a 64-bit integer, so values such as 0 or 70000 can get this far and are refused
  // before a URL is built.
  if (options_.port < 1 || options_.port > 65535) {
    return base::Error::New(fmt::format("mail: invalid SMTP port {}", options_.port));
  }

  // Check and encode everything before connecting.
  struct Prepared {
    std::string from;
    std::vector<std::string> rcpt;
    std::string text;
  };
  std::vector<Prepared> prepared;
  for (const auto& m : messages) {
    Prepared p;
    // NewMessageID runs first, as an argument, and does not fail on a bad sender; Encode then
    // reports it.
    auto text = Encode(m, std::chrono::system_clock::now(), NewMessageID(m.From));
    if (!text) return text.error();
    p.text = std::move(*text);
    auto from = AddressOf(m.From);
    if (!from) return from.error();
    p.from = "<" + *from + ">";
    for (const auto& to : m.To) {
      auto addr = AddressOf(to);
      if (!addr) return addr.error();
      p.rcpt.push_back("<" + *addr + ">");
    }
    prepared.push_back(std::move(p));
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Error::New("mail: cannot create an SMTP client");
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url =
      fmt::format("{}://{}:{}", options_.implicit_tls ? "smtps" : "smtp", *host, options_.port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits the handle to the two mail protocols, whatever URL it is given.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options_.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; a valid certificate for another
  // host fails the transfer.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  // An smtps URL is encrypted from the start, so this choice concerns smtp alone. TRY carries on
  // in plain text if the server offers no STARTTLS, while ALL makes the transfer fail at that
  // point, ahead of the login.
  if (!options_.implicit_tls) {
    // A password never travels over a plain connection.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     options_.username.empty() ? static_cast<long>(CURLUSESSL_TRY)
                                               : static_cast<long>(CURLUSESSL_ALL));
  }
  if (!options_.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);

  // One handle, one connection: libcurl keeps it open between the messages.
  for (auto& p : prepared) {
    CurlSlist rcpt;
    for (const auto& r : p.rcpt) rcpt.Append(r);
    // Starts at position 0 for each message. It lives in the loop body, as does rcpt, so both last
    // until curl_easy_perform has returned.
    Upload up{&p.text};
    // Cleared so that an error never shows the text left by an earlier message.
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, p.from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.list);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.text.size()));
    CURLcode rc = curl_easy_perform(h);
    // libcurl does not copy the recipient list, so the handle must let go of it before rcpt frees
    // it at the end of this pass.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      // Stops at the first failure. Messages sent earlier in the loop stay sent, so a caller that
      // repeats the whole call would send them twice.
      return base::Error::New(fmt::format("smtp {}:{}: {}", options_.host, options_.port, detail));
    }
  }
  return {};
}

}  // namespace mail
