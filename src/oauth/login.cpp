#include "oauth/login.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>

#include "reverb/sess/store.h"

namespace oauth {

const base::Error ErrNoProvider = base::Error::New("no provider for given name");
const base::Error ErrNoSession = base::Error::New("could not find a matching session for this request");
const base::Error ErrStateMismatch = base::Error::New("state token mismatch");

namespace {

constexpr long long kStateLifetime = 600;  // seconds

std::mutex g_mu;
std::vector<std::shared_ptr<const Provider>>& Providers() {
  static std::vector<std::shared_ptr<const Provider>> p;
  return p;
}
std::function<std::string(web::Context&)>& NameFn() {
  static std::function<std::string(web::Context&)> fn;
  return fn;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::string> NewState() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return base::Fail("oauth: no random state available");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (unsigned char b : buf) out += kAlphabet[b & 63];
  return out;
}

web::Cookie StateCookie(std::string value, long long max_age) {
  const auto& o = reverb::sess::Store().options();
  web::Cookie c;
  c.name = std::string(StateCookieName);
  c.value = std::move(value);
  c.path = "/";
  c.domain = o.domain;
  c.max_age = max_age;
  c.secure = o.secure;
  c.http_only = true;
  c.same_site = "Lax";
  return c;
}

// The "state" parameter of an authorization address.
std::string StateOf(std::string_view auth_url) {
  const auto q = auth_url.find('?');
  if (q == std::string_view::npos) return {};
  auto v = web::ParseQuery(auth_url.substr(q + 1));
  return v ? std::string(v->Get("state")) : std::string();
}

}  // namespace

void UseProviders(std::vector<std::shared_ptr<const Provider>> providers) {
  std::lock_guard<std::mutex> l(g_mu);
  Providers() = std::move(providers);
}

base::Result<std::shared_ptr<const Provider>> GetProvider(std::string_view name) {
  std::lock_guard<std::mutex> l(g_mu);
  for (const auto& p : Providers())
    if (p && p->Name() == name) return p;
  return base::Fail(ErrNoProvider);
}

void SetProviderName(std::function<std::string(web::Context&)> fn) {
  std::lock_guard<std::mutex> l(g_mu);
  NameFn() = std::move(fn);
}

std::string ProviderName(web::Context& c) {
  std::function<std::string(web::Context&)> fn;
  {
    std::lock_guard<std::mutex> l(g_mu);
    fn = NameFn();
  }
  return fn ? fn(c) : c.Param("provider");
}

base::Error BeginAuthHandler(web::Context& c) {
  auto fail = [&](const base::Error& err) { return c.String(400, err.Text() + "\n"); };
  auto provider = GetProvider(ProviderName(c));
  if (!provider) return fail(provider.error());
  auto state = NewState();
  if (!state) return fail(state.error());
  auto sess = (*provider)->BeginAuth(*state);
  if (!sess) return fail(sess.error());
  auto url = (*sess)->GetAuthURL();
  if (!url) return fail(url.error());
  reverb::sess::Values values;
  values[(*provider)->Name()] = (*sess)->Marshal();
  auto cookie = reverb::sess::Store().Encode(StateCookieName, values, Now());
  if (!cookie) return fail(cookie.error());
  c.SetCookie(StateCookie(std::move(*cookie), kStateLifetime));
  return c.Redirect(307, *url);
}

base::Result<User> CompleteUserAuth(web::Context& c) {
  auto provider = GetProvider(ProviderName(c));
  if (!provider) return base::Fail(provider.error());
  auto raw = c.Cookie(StateCookieName);
  if (!raw) return base::Fail(ErrNoSession);
  auto values = reverb::sess::Store().Decode(StateCookieName, *raw, Now());
  if (!values) return base::Fail(ErrNoSession);
  auto it = values->find((*provider)->Name());
  const std::string* stored = it == values->end() ? nullptr : std::get_if<std::string>(&it->second);
  if (stored == nullptr) return base::Fail(ErrNoSession);
  auto sess = (*provider)->UnmarshalSession(*stored);
  if (!sess) return base::Fail(sess.error());
  auto url = (*sess)->GetAuthURL();
  if (!url) return base::Fail(url.error());

  auto query = c.Request().Query();
  if (!query) return base::Fail(query.error());
  const web::Values& params = *query;
  const std::string want = StateOf(*url);
  const std::string_view got = params.Get("state");
  if (want.empty() || got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return base::Fail(ErrStateMismatch);
  // A state is good for one callback.
  c.SetCookie(StateCookie("", -1));

  auto token = (*sess)->Authorize(**provider, params);
  if (!token) return base::Fail(token.error());
  return (*provider)->FetchUser(**sess);
}

}  // namespace oauth
