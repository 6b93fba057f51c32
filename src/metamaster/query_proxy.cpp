#include "metamaster/query_proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "base/percent.h"
#include "dravenite/meta/errors.h"
#include "http/client/decode_room.h"
#include "web/url.h"

namespace metamaster {

std::map<std::string, std::vector<std::string>> ParseQueryValues(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto name = base::PercentDecode(pair.substr(0, eq), true);
    auto value = base::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    out[*name].push_back(std::move(*value));
  }
  return out;
}

base::Result<http::client::Reply> HttpClient::Do(http::client::Request req) const {
  req.timeout = Timeout;
  req.max_reply_bytes = MaxReplyBytes;
  return http::client::Send(req);
}

namespace {

// The error of a query that the data node answered with a failure status
// and no error text of its own.
base::Error FailedQuery(int status) {
  return dravenite::meta::FailedReply(fmt::format("the data node answered {} to the query", status));
}

}  // namespace

KestroQueryProxy NewKestroQueryProxy() {
  HttpClient c;
  c.Timeout = kQueryTimeout;
  return KestroQueryProxy(c);
}

base::Result<kestrodb::client::v2::Response> KestroQueryProxy::Query(const ProxyQuery& q) const {
  namespace v2 = kestrodb::client::v2;
  auto parsed = boost::urls::parse_uri(q.NodeURL);
  if (!parsed) return base::Fail("parse data node URL: not a well-formed URL");
  boost::urls::url u(*parsed);
  u.set_encoded_path("/query");
  u.remove_fragment();

  auto req = NewSignedRequest("POST", u.buffer(), q.Query, q);
  if (!req) return base::Fail(req.error());

  auto values = ParseQueryValues(u.has_query() ? std::string_view(u.encoded_query()) : std::string_view());
  values["q"] = {q.Query};
  values["db"] = {q.Database};
  u.set_encoded_query(web::Values::FromMap(values).Encode());
  req->url = std::string(u.buffer());

  auto reply = HTTPClient.Do(std::move(*req));
  if (!reply) return base::Fail(reply.error());
  if (RefusesSignature(reply->status, reply->body)) return base::Fail(ErrSharedSecretMismatch);

  // A node that failed, refused or did not know the path tells nothing of
  // what the statement would find: an empty body or list is no answer then.
  const bool answered = reply->status >= 200 && reply->status < 300;
  // The room decoding the reply into its rows takes, measured from the
  // body; none: refused before decoding.
  auto decoding = http::client::DecodeRoom::Take(q.NodeURL, reply->body, http::client::JSONTree::kValues);
  if (!decoding) return base::Fail(decoding.error());
  auto resp = v2::DecodeResponse(reply->body);
  if (resp) decoding->Decoded();
  if (!resp) {
    if (resp.error() == v2::ErrEOF && reply->status != 200) {
      if (answered) return v2::Response{};
      return base::Fail(FailedQuery(reply->status));
    }
    // The decoder's words are for the log; a client is told the console's
    // own (dravenite::meta::ErrUnreadableReply).
    return base::Fail(dravenite::meta::UnreadableReply(
        fmt::format("unable to decode json: received status code {} err: {}", reply->status, resp.error().Text())));
  }
  if (!answered) {
    if (base::Error err = resp->Error()) return base::Fail(err);
    return base::Fail(FailedQuery(reply->status));
  }
  return std::move(*resp);
}

}  // namespace metamaster
