/*
 * Builds the browser's authorization address and trades the returned code for a token with one
 * POST to the token endpoint. Exchange sends the form, has the reply parsed into plain
 * optional-like fields, and only then decides between a token and an error, so that the server's
 * own error text can be part of the message. Nothing is kept between calls.
 */
#include "oauth/config.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/base64.h"
#include "oauth/http_client.h"
#include "web/url.h"

namespace oauth {
namespace {

// Only printable ASCII of the server's own error texts reaches a message,
// at most 200 bytes of it.
std::string Shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// A text field that is absent from the reply stays empty; expires_in is unset when absent or
// unreadable.
struct Fields {
  std::string access_token, token_type, refresh_token, error, error_description;
  std::optional<long long> expires_in;
};

// A token reply is JSON; some servers answer form-encoded instead.
base::Result<Fields> ParseReply(const HTTPReply& reply) {
  Fields f;
  const bool form = reply.content_type.starts_with("application/x-www-form-urlencoded") ||
                    reply.content_type.starts_with("text/plain");
  if (form) {
    auto v = web::ParseQuery(reply.body);
    if (!v) return base::Fail("oauth2: cannot parse the token reply");
    f.access_token = v->Get("access_token");
    f.token_type = v->Get("token_type");
    f.refresh_token = v->Get("refresh_token");
    f.error = v->Get("error");
    f.error_description = v->Get("error_description");
    if (v->Has("expires_in")) {
      // An unreadable lifetime does not spoil the reply: the field stays unset and the token ends
      // up without an expiry.
      try {
        f.expires_in = std::stoll(std::string(v->Get("expires_in")));
      } catch (const std::exception&) {
      }
    }
    return f;
  }
  try {
    auto j = nlohmann::json::parse(reply.body);
    if (!j.is_object()) return base::Fail("oauth2: the token reply is not a JSON object");
    // A missing key and a value that is not a string both read as empty, so a null refresh_token
    // does not raise an exception.
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    f.access_token = text("access_token");
    f.token_type = text("token_type");
    f.refresh_token = text("refresh_token");
    f.error = text("error");
    f.error_description = text("error_description");
    if (auto it = j.find("expires_in"); it != j.end()) {
      if (it->is_number()) f.expires_in = it->get<long long>();
      // The lifetime may also come as a quoted number: "3600" is read like 3600.
      if (it->is_string()) {
        try {
          f.expires_in = std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
    return base::Fail("oauth2: the token reply is not JSON");
  }
  return f;
}

}  // namespace

std::string Config::AuthCodeURL(std::string_view state) const {
  web::Values v;
  v.Add("client_id", ClientID);
  if (!RedirectURL.empty()) v.Add("redirect_uri", RedirectURL);
  v.Add("response_type", "code");
  if (!Scopes.empty()) {
    std::string scope;
    for (const auto& s : Scopes) scope += (scope.empty() ? "" : " ") + s;
    v.Add("scope", scope);
  }
  v.Add("state", std::string(state));
  // An endpoint address that already has a query is extended with an ampersand instead of a second
  // question mark.
  const char sep = Endpoint.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return Endpoint.AuthURL + sep + v.Encode(web::PercentEscape);
}

base::Result<Token> Config::Exchange(std::string_view code) const {
  web::Values form;
  form.Add("grant_type", "authorization_code");
  form.Add("code", std::string(code));
  // RFC 6749 requires the same redirect_uri here as in the authorization request, so both take it
  // from RedirectURL under the same test.
  if (!RedirectURL.empty()) form.Add("redirect_uri", RedirectURL);
  HTTPRequest req;
  req.method = "POST";
  req.url = Endpoint.TokenURL;
  req.body = form.Encode();
  // The ID and secret are escaped separately before being joined, because Basic authentication
  // splits the decoded text at its first colon.
  req.headers = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Accept", "application/json"},
      {"Authorization", "Basic " + base::Base64Encode(web::PercentEscape(ClientID) + ":" + web::PercentEscape(ClientSecret))},
  };
  auto reply = Send(req);
  if (!reply) return base::Fail(base::Error::Wrap(reply.error(), "oauth2: cannot fetch token"));
  auto fields = ParseReply(*reply);
  const bool ok = reply->status >= 200 && reply->status < 300;
  // A 2xx reply without a token fails too. A 400 with the error "invalid_grant" ends as "oauth2:
  // cannot fetch token: the token endpoint answered 400: invalid_grant"; a reply that could not be
  // parsed adds no detail beyond the status or the missing token.
  if (!ok || !fields || fields->access_token.empty()) {
    std::string why = ok ? "no access token in the reply" : fmt::format("the token endpoint answered {}", reply->status);
    if (fields && !fields->error.empty()) why += fmt::format(": {}", Shown(fields->error));
    if (fields && !fields->error_description.empty()) why += fmt::format(" ({})", Shown(fields->error_description));
    return base::Fail(fmt::format("oauth2: cannot fetch token: {}", why));
  }
  Token t;
  t.AccessToken = fields->access_token;
  t.TokenType = fields->token_type;
  t.RefreshToken = fields->refresh_token;
  // A lifetime of zero or less is treated like an absent one and leaves Expiry empty.
  if (fields->expires_in && *fields->expires_in > 0)
    t.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(*fields->expires_in);
  return t;
}

}  // namespace oauth
