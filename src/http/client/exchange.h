// The console's outgoing HTTP client: one request and its reply over
// libcurl, as the cluster clients, the data proxy and the cloud sign-in need
// it: no redirects followed (Location in location.h says where one points),
// only http and https, no "Expect: 100-continue", a time limit for the whole
// exchange, a cap on the reply body and a share of the process's reply
// budget (reply_budget.h) for the bytes of the reply while it is read.
//
// Thread safety: every function may be called from any thread at once; each
// thread sends through a libcurl handle of its own, kept between its
// exchanges so that a connection to the same server is reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace http::client {

class DecodeRoom;

struct Request {
  std::string method;                // "GET", "POST", ...
  std::string url;                   // absolute http or https URL
  std::string content_type;          // empty: no Content-Type field
  std::string accept = "application/json";  // empty: no Accept field of ours
  std::optional<std::string> body;   // none: no body
  // Whole exchange; 0: the process default (SetDefaultTimeouts), none for a
  // request with a `cancel` flag.
  base::Duration timeout = 0;
  std::size_t max_reply_bytes = 0;   // 0: no limit
  // When given, the exchange is abandoned (an error "request canceled")
  // within about 50 ms of the flag becoming true; the flag must outlive the
  // call. Lets an owner stop a long poll that has no time limit.
  const std::atomic<bool>* cancel = nullptr;
  // The local address to send from ("127.0.1.1", "::1"); empty: the one the
  // system chooses. The destination is then reached over the same IP version.
  std::string source_address;
  // PEM file of the certificate authorities to trust for https instead of
  // the system's roots; empty: the system's roots.
  std::string ca_file;
  // When not 0, the exchange is given up (as one that ran out of time) once
  // the peer has sent nothing for this long, counted in whole seconds (at
  // least one): a peer that holds a request is let go of, while one that
  // is sending a long reply is not cut short.
  base::Duration idle_timeout = 0;
  // False: the connection is closed once the exchange ends instead of being
  // kept for the thread's next one (a peer asked rarely keeps nothing open).
  // Exchanges inside an UnregisteredScope never keep theirs.
  bool keep_connection = true;
  // Errors name the URL without its query and fragment (for a query that
  // carries a credential).
  bool hide_query_in_errors = false;
  // Further header fields, sent in this order after the fixed ones
  // ("Accept: application/json" unless an "Accept" is given here, and the
  // Content-Type above); a name may repeat. A name that is not an HTTP token, or a value holding CR, LF
  // or NUL, makes Send fail without sending anything.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct Reply {
  int status = 0;
  std::string location{};  // the "Location" field, if any
  std::string body{};
  // The status line's code and reason phrase ("404 Not Found"); the code
  // alone when the server sent no phrase.
  std::string status_text{};
  // Every header field of the final response, in order, names as sent and
  // values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The room decoding the body takes in the reply budget, when the caller
  // took it (decode_room.h); given back when the reply goes.
  std::shared_ptr<DecodeRoom> decoding{};
};

// Sends the request once. Transport failures, a reply body larger than
// max_reply_bytes and a reply that the reply budget has no room for are
// errors that name the method and URL; one that ran out of time unwraps to
// kErrTimeout, one of the reply's size to kErrReplyBound.
base::Result<Reply> Send(const Request& req);

// What the errors of Send unwrap to: the exchange with the peer did not take
// place or its reply was refused (their texts carry the transport's own
// words, for the log).
extern const base::Error kErrPeerExchange;

// A failure because the peer did not answer in time (it unwraps to
// kErrPeerExchange too).
extern const base::Error kErrTimeout;
bool IsTimeout(const base::Error& err);

// A reply that Send stopped reading (it unwraps to kErrPeerExchange too):
// kErrReplyTooLarge, it went beyond max_reply_bytes (or its header fields
// beyond 1 MiB); kErrReplyBudget, the reply budget or the share of it for
// clusters not registered yet had no room left for it. Both unwrap to
// kErrReplyBound, and their texts give the bound.
extern const base::Error kErrReplyBound;
extern const base::Error kErrReplyTooLarge;
extern const base::Error kErrReplyBudget;

// `n` times `factor`, or SIZE_MAX when that does not fit: the room that
// decoding a reply of `n` bytes is charged with.
std::size_t ScaledBytes(std::size_t n, std::size_t factor);
// The kErrReplyBudget error of what a reply from `target` needs beyond the
// exchange (`doing`, such as "decoding a snapshot of 100 bytes": `need`
// bytes) that found no room in the budget, or in the share for clusters no
// console user has claimed when `unclaimed`.
base::Error NoRoomFor(std::string_view target, std::string_view doing, std::size_t need, bool unclaimed);

// The limits of every request of the process: `connect` bounds making the
// connection (TLS handshake included), `total` the whole exchange of a
// request that sets no time-out of its own and has no cancel flag. Set once
// at start-up, before requests are sent; 10 s and 60 s until then.
void SetDefaultTimeouts(base::Duration connect, base::Duration total);

// The method as the errors of this client name it: its first letter as
// given, the rest in small letters ("Get", "Post").
std::string MethodTitle(std::string_view method);

}  // namespace http::client
