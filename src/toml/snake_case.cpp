#include "toml/snake_case.h"

#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <vector>

namespace toml {

namespace {

constexpr std::array<std::string_view, 40> kInitialisms = {
    "ACL",  "API",   "ASCII", "CPU",  "CSS",  "DNS",  "EOF",  "GUID", "HTML", "HTTP",
    "HTTPS", "ID",   "IP",    "JSON", "LHS",  "QPS",  "RAM",  "RHS",  "RPC",  "SLA",
    "SMTP", "SQL",   "SSH",   "TCP",  "TLS",  "TTL",  "UDP",  "UI",   "UID",  "UUID",
    "URI",  "URL",   "UTF8",  "VM",   "XML",  "XMPP", "XSRF", "XSS",  "DB",   "OS",
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Length of the longest initialism at the start of `s` that ends a word there
// (followed by nothing, an upper-case letter, a digit, "_", or a plural "s"
// that ends the word).
size_t InitialismAt(std::string_view s) {
  size_t best = 0;
  for (std::string_view w : kInitialisms) {
    if (w.size() <= best || s.substr(0, w.size()) != w) continue;
    std::string_view rest = s.substr(w.size());
    bool ends = rest.empty() || !IsLower(rest[0]);
    bool plural = !rest.empty() && rest[0] == 's' && (rest.size() == 1 || !IsLower(rest[1]));
    if (ends) {
      best = w.size();
    } else if (plural) {
      best = w.size() + 1;
    }
  }
  return best;
}

}  // namespace

std::string ToSnakeCase(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c == '_' || c == '-' || c == ' ') {
      flush();
      ++i;
      continue;
    }
    if (IsUpper(c)) {
      if (size_t n = InitialismAt(name.substr(i)); n > 0 && (i == 0 || !IsUpper(name[i - 1]))) {
        flush();
        for (size_t k = 0; k < n; ++k) cur.push_back(base::AsciiLower(name[i + k]));
        flush();
        i += n;
        continue;
      }
      // A capital starts a word after a lower-case letter or digit, and ends a
      // run of capitals when a lower-case letter follows it.
      bool prev_upper = i > 0 && IsUpper(name[i - 1]);
      bool next_lower = i + 1 < name.size() && IsLower(name[i + 1]);
      if (!cur.empty() && (!prev_upper || next_lower)) flush();
      cur.push_back(base::AsciiLower(c));
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  flush();
  std::string out;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k) out.push_back('_');
    out += words[k];
  }
  return out;
}

}  // namespace toml
