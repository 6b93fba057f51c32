#include "web/url.h"

#include "base/ascii.h"

namespace web {

const base::Error kErrBadEscape = base::Error::New("invalid URL escape");

base::Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Fail(base::Error::WithCause(
            "invalid URL escape \"" + std::string(bad) + "\"", kErrBadEscape));
      }
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string_view> Values::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return true;
  }
  return false;
}

void Values::Add(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

void Values::Set(std::string name, std::string value) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == name; });
  Add(std::move(name), std::move(value));
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    if (!dk) return base::Fail(dk.error());
    auto dv = PercentDecode(v, true);
    if (!dv) return base::Fail(dv.error());
    out.Add(std::move(*dk), std::move(*dv));
  }
  return out;
}

base::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.raw_path = t.path = "*";
    return t;
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  if (!path.starts_with("/")) {
    // Absolute form: scheme "://" authority path.
    size_t scheme = path.find("://");
    if (scheme == std::string_view::npos) return base::Fail("invalid request target");
    std::string_view rest = path.substr(scheme + 3);
    size_t slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::Fail("invalid request target");
  }
  auto decoded = PercentDecode(path);
  if (!decoded) return base::Fail(decoded.error());
  t.raw_path = std::string(path);
  t.path = std::move(*decoded);
  return t;
}

}  // namespace web
