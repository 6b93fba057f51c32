/*
 * Keeps messages in an ordered map under a readers-writer lock and writes them as JSON, with keys
 * made from labels by comparing neighbouring characters. Work between two collections takes the
 * source's map out under the source's lock, releases it, and only then locks the target. No method
 * holds two locks at once, so two threads appending in opposite directions can't deadlock. The
 * lock isn't recursive, so a method must not call another locking one while it holds mu_.
 */
#include "validate/errors.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log_text.h"

namespace validate {

Errors::Errors(const Errors& other) {
  std::shared_lock l(other.mu_);
  errors_ = other.errors_;
}

Errors& Errors::operator=(const Errors& other) {
  if (this == &other) return *this;
  auto copy = other.Table();
  std::unique_lock l(mu_);
  errors_ = std::move(copy);
  return *this;
}

Errors::Errors(Errors&& other) noexcept {
  std::unique_lock l(other.mu_);
  errors_ = std::move(other.errors_);
}

Errors& Errors::operator=(Errors&& other) noexcept {
  if (this == &other) return *this;
  std::map<std::string, std::vector<std::string>> moved;
  {
    std::unique_lock l(other.mu_);
    moved = std::move(other.errors_);
  }
  std::unique_lock l(mu_);
  errors_ = std::move(moved);
  return *this;
}

void Errors::Add(const std::string& key, std::string_view message) {
  // Cut before locking, so that other threads wait only for the push.
  std::string shown = base::CutShown(message, base::GetLogBounds().value_bytes);
  std::unique_lock l(mu_);
  errors_[key].push_back(std::move(shown));
}

void Errors::Append(const Errors& other) {
  if (this == &other) {
    // Appending to itself doubles each list: [a, b] becomes [a, b, a, b]. The copy keeps the
    // inserted range apart from the growing list.
    auto copy = other.Table();
    std::unique_lock l(mu_);
    for (auto& [k, v] : copy) errors_[k].insert(errors_[k].end(), v.begin(), v.end());
    return;
  }
  auto copy = other.Table();
  std::unique_lock l(mu_);
  for (auto& [k, v] : copy) {
    auto& list = errors_[k];
    list.insert(list.end(), v.begin(), v.end());
  }
}

std::vector<std::string> Errors::Get(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = errors_.find(key);
  return it == errors_.end() ? std::vector<std::string>{} : it->second;
}

std::size_t Errors::Count() const {
  std::shared_lock l(mu_);
  std::size_t n = 0;
  for (const auto& [k, v] : errors_)
    if (!v.empty()) ++n;
  return n;
}

std::map<std::string, std::vector<std::string>> Errors::Table() const {
  std::shared_lock l(mu_);
  return errors_;
}

std::string Errors::String() const {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Table()) inner[k] = v;  // std::map: ascending byte order
  nlohmann::ordered_json out;
  out["errors"] = std::move(inner);
  // With replace, a byte that is not UTF-8 is written as U+FFFD; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string GenerateKey(std::string_view label) {
  std::string s;
  for (char c : label)
    if (c != ' ' && c != '-') s += c;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (upper(c)) {
      bool prev_lower = i > 0 && lower(s[i - 1]);
      bool run_end = i > 0 && upper(s[i - 1]) && i + 1 < s.size() && lower(s[i + 1]);
      if ((prev_lower || run_end) && !out.empty() && out.back() != '_') out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace validate
