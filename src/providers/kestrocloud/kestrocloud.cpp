#include "providers/kestrocloud/kestrocloud.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "oauth/http_client.h"
#include "web/url.h"

namespace providers::kestrocloud {

const base::Error ErrNoRefresh = base::Error::New("Refresh token is not provided by kestrocloud");
const base::Error ErrNoAuthURL = base::Error::New("an AuthURL has not be set");
const base::Error ErrInvalidToken = base::Error::New("Invalid token received from provider");

namespace {

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<Provider> New(std::string client_key, std::string secret, std::string callback_url,
                              std::vector<std::string> scopes) {
  const char* env = std::getenv("KESTROCLOUD_OAUTH_DOMAIN");
  const std::string domain = env != nullptr && *env != 0 ? env : std::string(DefaultDomain);
  auto p = std::make_shared<Provider>();
  p->ClientKey = std::move(client_key);
  p->Secret = std::move(secret);
  p->CallbackURL = std::move(callback_url);
  p->UserAPIEndpoint = fmt::format("https://{}{}", domain, "/api/v1/user");
  p->Config.ClientID = p->ClientKey;
  p->Config.ClientSecret = p->Secret;
  p->Config.RedirectURL = p->CallbackURL;
  p->Config.Scopes = std::move(scopes);
  p->Config.Endpoint.AuthURL = fmt::format("https://{}{}", domain, "/oauth/authorize");
  p->Config.Endpoint.TokenURL = fmt::format("https://{}{}", domain, "/oauth/token");
  return p;
}

base::Result<std::unique_ptr<oauth::Session>> Provider::BeginAuth(std::string_view state) const {
  auto s = std::make_unique<Session>();
  s->AuthURL = Config.AuthCodeURL(state);
  return std::unique_ptr<oauth::Session>(std::move(s));
}

base::Result<std::string> Provider::RefreshToken(std::string_view) const { return base::Fail(ErrNoRefresh); }

base::Result<std::unique_ptr<oauth::Session>> Provider::UnmarshalSession(std::string_view stored) const {
  auto s = std::make_unique<Session>();
  try {
    auto j = nlohmann::json::parse(stored);
    if (!j.is_object()) return base::Fail("json: cannot unmarshal the session: not an object");
    s->AuthURL = Text(j, "AuthURL");
    s->AccessToken = Text(j, "AccessToken");
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("json: cannot unmarshal the session: {}", e.what()));
  }
  return std::unique_ptr<oauth::Session>(std::move(s));
}

base::Result<oauth::User> Provider::FetchUser(const oauth::Session& session) const {
  oauth::User user;
  user.Provider = Name();
  if (const auto* s = dynamic_cast<const Session*>(&session)) user.AccessToken = s->AccessToken;
  oauth::HTTPRequest req;
  req.url = UserAPIEndpoint + "?access_token=" + web::PercentEscape(user.AccessToken);
  req.headers = {{"Accept", "application/json"}};
  auto reply = oauth::Send(req);
  if (!reply) return base::Fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return base::Fail(fmt::format("kestrocloud: the user endpoint answered {}", reply->status));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("kestrocloud: the user profile is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return base::Fail("kestrocloud: the user profile is not a JSON object");
  for (const auto& [k, v] : j.items())
    user.RawData[k] = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (base::Error err = userFromReader(reply->body, user)) return base::Fail(err);
  return user;
}

base::Error userFromReader(std::string_view body, oauth::User& user) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Error::New("json: cannot unmarshal the profile: not an object");
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer())
        return base::Error::New("json: cannot unmarshal the profile: \"id\" is not an integer");
      user.UserID = it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                             : std::to_string(it->get<std::int64_t>());
    }
    user.Email = Text(j, "email");
    user.Description = Text(j, "bio");
    user.Name = Text(j, "name");
    user.NickName = Text(j, "login");
    user.AvatarURL = Text(j, "avatar_url");
    user.Location = Text(j, "location");
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("json: cannot unmarshal the profile: {}", e.what()));
  }
  return {};
}

base::Result<std::string> Session::GetAuthURL() const {
  if (AuthURL.empty()) return base::Fail(ErrNoAuthURL);
  return AuthURL;
}

std::string Session::Marshal() const {
  nlohmann::ordered_json j;
  j["AuthURL"] = AuthURL;
  j["AccessToken"] = AccessToken;
  try {
    return j.dump();
  } catch (const std::exception&) {
    return {};
  }
}

base::Result<std::string> Session::Authorize(const oauth::Provider& p, const web::Values& params) {
  const auto* provider = dynamic_cast<const Provider*>(&p);
  if (provider == nullptr) return base::Fail("kestrocloud: not a kestrocloud provider");
  auto token = provider->Config.Exchange(params.Get("code"));
  if (!token) return base::Fail(token.error());
  const bool expired =
      token->Expiry && *token->Expiry < std::chrono::system_clock::now() + std::chrono::seconds(10);
  if (token->AccessToken.empty() || expired) return base::Fail(ErrInvalidToken);
  AccessToken = token->AccessToken;
  return AccessToken;
}

}  // namespace providers::kestrocloud
