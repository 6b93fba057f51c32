/*
 * Keeps session values in a signed cookie and shares one state object among the lookups of a
 * request. Get looks in the registry inside the request first and decodes the cookie only when the
 * name is not there yet. Save goes the other way: it serialises the values, signs them and
 * replaces the Set-Cookie line. Encode and Decode must agree on the payload format and on the
 * exact text that is signed, or existing cookies stop opening.
 */
#include "reverb/sess/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/logger.h"
#include "web/context.h"

namespace reverb::sess {

const base::Error kErrCookieTooLong = base::Error::New("securecookie: the value is too long");
// Also returned when a dot is missing or the signature is not base64url, so a caller can't tell
// these from a wrong signature.
const base::Error kErrCookieMAC = base::Error::New("securecookie: the value is not valid");
const base::Error kErrCookieExpired = base::Error::New("securecookie: expired timestamp");
const base::Error kErrCookieFromFuture = base::Error::New("securecookie: timestamp in the future");
const base::Error kErrCookieDecode = base::Error::New("securecookie: error decoding value");

namespace {

// Returns the 32 raw digest bytes, not hex; callers encode them for the cookie.
std::string Mac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Payload: per entry a type letter, the key and the value, each text as
// "<length>:<bytes>".
void PutText(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Takes one text off the front of `in`: "3:abcX" gives "abc" and leaves "X". At most ten digits
// are read, which keeps the length from overflowing a 64-bit size. On failure `in` may already be
// partly consumed, so the caller has to give up.
bool GetText(std::string_view& in, std::string& out) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (n > in.size()) return false;
  out = std::string(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// One integer 42 under "user_id" becomes "i7:user_id2:42". The length prefixes let keys and texts
// hold any byte, colons included. The map is walked in key order, so equal tables give equal
// payloads.
std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    std::string text;
    char tag = 's';
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      tag = 'i';
      text = std::to_string(*i);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      text = *s;
    } else if (auto* b = std::get_if<bool>(&v)) {
      tag = 'b';
      text = *b ? "1" : "0";
    } else if (auto* d = std::get_if<double>(&v)) {
      tag = 'd';
      char buf[64];
      // Seventeen significant digits are enough for a finite double to read back as the same
      // value.
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      text = buf;
    }
    out += tag;
    PutText(out, k);
    PutText(out, text);
  }
  return out;
}

// Gives the whole table or nothing: one malformed entry or unknown tag discards the entries read
// before it. If a key occurs twice, the later entry wins.
std::optional<Values> DecodeValues(std::string_view in) {
  Values out;
  while (!in.empty()) {
    char tag = in.front();
    in.remove_prefix(1);
    std::string k, text;
    if (!GetText(in, k) || !GetText(in, text)) return std::nullopt;
    switch (tag) {
      case 's': out[k] = text; break;
      case 'b': out[k] = text == "1"; break;
      case 'i': {
        char* end = nullptr;
        // strtoll reports overflow through errno and leaves it alone on success, so an old error
        // would otherwise reject a good number.
        errno = 0;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0) return std::nullopt;
        out[k] = static_cast<std::int64_t>(v);
        break;
      }
      case 'd': {
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') return std::nullopt;
        out[k] = v;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

struct Registry {
  std::map<std::string, std::shared_ptr<SessionState>, std::less<>> sessions;
};
constexpr std::string_view kRegistryKey = "reverb/sess.registry";

constexpr std::int64_t kFutureAllowance = 60;  // seconds
// The shortest SESSION_SECRET used without a warning (the warning never
// shows the secret).
constexpr std::size_t kMinSecretBytes = 32;

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CookieStore::CookieStore(std::string hash_key, Options options)
    : key_(std::move(hash_key)), options_(std::move(options)) {}

// The name is signed but not written out, which ties a cookie to its name. For {"user_id": 42} at
// 1700000000 the value has 10 + 1 + 19 + 1 + 43 = 74 characters. The length limit counts this
// value alone, without the cookie's name and attributes.
base::Result<std::string> CookieStore::Encode(std::string_view name, const Values& values,
                                              std::int64_t now) const {
  std::string payload = base::Base64URLEncode(EncodeValues(values));
  std::string ts = std::to_string(now);
  std::string signed_part = std::string(name) + "|" + ts + "|" + payload;
  std::string out = ts + "." + payload + "." + base::Base64URLEncode(Mac(key_, signed_part));
  if (options_.max_length > 0 && out.size() > options_.max_length) return base::Fail(kErrCookieTooLong);
  return out;
}

base::Result<Values> CookieStore::Decode(std::string_view name, std::string_view cookie,
                                         std::int64_t now) const {
  if (options_.max_length > 0 && cookie.size() > options_.max_length) return base::Fail(kErrCookieTooLong);
  size_t d1 = cookie.find('.');
  // A missing first dot carries over into d2, so one test covers both dots.
  size_t d2 = d1 == std::string_view::npos ? d1 : cookie.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return base::Fail(kErrCookieMAC);
  std::string_view ts = cookie.substr(0, d1);
  std::string_view payload = cookie.substr(d1 + 1, d2 - d1 - 1);
  auto mac = base::Base64URLDecode(cookie.substr(d2 + 1));
  // The MAC is computed over the text as received, before the stamp or payload is parsed. The
  // sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  std::string expect = Mac(key_, std::string(name) + "|" + std::string(ts) + "|" + std::string(payload));
  if (!mac || mac->size() != expect.size() || CRYPTO_memcmp(mac->data(), expect.data(), expect.size()) != 0) {
    return base::Fail(kErrCookieMAC);
  }
  std::int64_t t = 0;
  // Eighteen digits stay below 10^18, so the sum below can't overflow the 64-bit integer.
  if (ts.empty() || ts.size() > 18) return base::Fail(kErrCookieDecode);
  for (char c : ts) {
    if (c < '0' || c > '9') return base::Fail(kErrCookieDecode);
    t = t * 10 + (c - '0');
  }
  // A cookie exactly max_age old still opens: signed at 1700000000 with the default 2592000, it
  // lasts through 1702592000. A max_age of zero or less turns this check off.
  if (options_.max_age > 0 && t < now - options_.max_age) return base::Fail(kErrCookieExpired);
  // Only this server signs cookies, so a stamp ahead of its clock (beyond a
  // small allowance for the clock being stepped) was not made by it honestly.
  if (t > now + kFutureAllowance) return base::Fail(kErrCookieFromFuture);
  auto raw = base::Base64URLDecode(payload);
  if (!raw) return base::Fail(kErrCookieDecode);
  auto values = DecodeValues(*raw);
  if (!values) return base::Fail(kErrCookieDecode);
  return std::move(*values);
}

std::string CookieStore::Fingerprint(std::string_view purpose, std::string_view data) const {
  std::string input(purpose);
  // The NUL marks where the purpose ends, so "ab" with "c" and "a" with "bc" give different
  // digests. This holds while purposes contain no NUL themselves.
  input += '\0';
  input += data;
  std::string mac = Mac(key_, input);
  return base::Base64URLEncode(std::string_view(mac).substr(0, 16));
}

std::shared_ptr<SessionState> CookieStore::Get(web::Request& req, std::string_view name) const {
  auto it = req.values.find(kRegistryKey);
  if (it == req.values.end()) {
    it = req.values.emplace(std::string(kRegistryKey), std::make_shared<Registry>()).first;
  }
  // The cast checks no type, so nothing but a Registry may be stored under kRegistryKey.
  auto* reg = static_cast<Registry*>(it->second.get());
  auto s = reg->sessions.find(name);
  if (s != reg->sessions.end()) return s->second;
  auto state = std::make_shared<SessionState>();
  state->name = std::string(name);
  if (auto c = req.Cookie(name)) {
    // A decoding error is dropped here; the state just stays empty with is_new set. It is
    // registered all the same, so the cookie is decoded once per name unless Clear runs.
    auto v = Decode(name, *c, NowUnix());
    if (v) {
      state->values = std::move(*v);
      state->is_new = false;
    }
  }
  reg->sessions.emplace(std::string(name), state);
  return state;
}

base::Error CookieStore::Save(web::ResponseWriter& w, SessionState& s) const {
  if (s.saved_values && *s.saved_values == s.values) {
    // Equal values are not enough: the state may have been saved to another response, or the
    // header removed since. The exact line must still be in this one.
    for (std::string_view old : w.Header().Values("Set-Cookie")) {
      if (old == s.saved_cookie) return {};
    }
  }
  auto value = Encode(s.name, s.values, NowUnix());
  // Failing here leaves both the response headers and the record of the last save as they were.
  if (!value) return value.error();
  web::Cookie c;
  c.name = s.name;
  c.value = *value;
  c.path = options_.path;
  c.domain = options_.domain;
  c.max_age = options_.max_age;
  c.secure = options_.secure;
  c.http_only = options_.http_only;
  c.same_site = options_.same_site;
  // Lines of other cookies are copied into strings before Del, since the views may point into what
  // it removes. The "=" in the test keeps a cookie whose name merely begins with this one.
  std::vector<std::string> keep;
  for (std::string_view old : w.Header().Values("Set-Cookie")) {
    if (!old.starts_with(s.name + "=")) keep.emplace_back(old);
  }
  w.Header().Del("Set-Cookie");
  for (const auto& k : keep) w.Header().Add("Set-Cookie", k);
  s.saved_cookie = c.String();
  s.saved_values = s.values;
  w.Header().Add("Set-Cookie", s.saved_cookie);
  return {};
}

CookieStore& Store() {
  // The static's initialiser runs once even when threads race to the first call, so the
  // environment is read a single time. The store is never deleted and stays usable while other
  // statics are destroyed at exit.
  static CookieStore* store = [] {
    const char* env = std::getenv("SESSION_SECRET");
    std::string key = env ? env : "";
    // A short secret is still used; it only brings the warning.
    if (!key.empty() && key.size() < kMinSecretBytes) {
      base::Std().Printf(
          "warning: SESSION_SECRET is only {} bytes long; use a random secret of at least {} bytes, since "
          "anyone who guesses it can forge a signed-in session",
          key.size(), kMinSecretBytes);
    }
    if (key.empty()) {
      unsigned char buf[32];
      if (RAND_bytes(buf, sizeof buf) != 1) {
        base::Std().Fatal("could not make a random session key");
      }
      key.assign(reinterpret_cast<char*>(buf), sizeof buf);
      base::Std().Print(
          "warning: SESSION_SECRET is not set; session cookies are signed with a random key made "
          "for this process, so every login ends when the server restarts");
    }
    return new CookieStore(std::move(key), Options{});
  }();
  return *store;
}

void SetSecureForURL(std::string_view configured_url) {
  // A URL shorter than eight characters is compared whole and doesn't match. Any non-match sets
  // the flag to false, so a later call can undo an earlier one.
  Store().SetSecure(base::EqualFoldAscii(configured_url.substr(0, 8), "https://"));
}

// States held elsewhere through a shared_ptr live on. The next Get reads the request's cookie
// again and doesn't see changes made to the dropped state.
void Clear(web::Request& req) { req.values.erase(std::string(kRegistryKey)); }

}  // namespace reverb::sess
