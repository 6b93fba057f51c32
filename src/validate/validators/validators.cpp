/*
 * Each check tests its field and, on failure, adds one message under the key that GenerateKey
 * makes from its label; on success it leaves the collection untouched. FormatMessage fills in the
 * label, and the length checks append their limit after it. Several failures under one label pile
 * up in that key's list.
 */
#include "validate/validators/validators.h"

#include <re2/re2.h>

#include "base/utf8.h"

namespace validate::validators {

std::string FormatMessage(const std::string& format, const std::string& label) {
  std::string out = format;
  // Replaces once, so a "%s" inside the label stays as text.
  if (auto p = out.find("%s"); p != std::string::npos) out.replace(p, 2, label);
  return out;
}

namespace {

void AddBlank(Errors& errors, const std::string& name) {
  errors.Add(GenerateKey(name), FormatMessage("%s can not be blank.", name));
}

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool IsBlank(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeUtf8(text);
    // A byte that is not UTF-8 ends the scan as not blank, whatever rune stands for it.
    if (r.NotUtf8() || !IsWhiteSpace(r.rune)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

void StringIsPresent::IsValid(Errors& errors) const {
  if (Field.empty()) AddBlank(errors, Name);
}

void StringIsNotBlank::IsValid(Errors& errors) const {
  if (IsBlank(Field)) AddBlank(errors, Name);
}

void IntIsPresent::IsValid(Errors& errors) const {
  if (Field == 0) AddBlank(errors, Name);
}

void RegexMatch::IsValid(Errors& errors) const {
  // A null Expr counts as no match.
  if (Expr == nullptr || !re2::RE2::PartialMatch(Field, *Expr))
    errors.Add(GenerateKey(Name), FormatMessage("%s does not match the expected format.", Name));
}

namespace {

// Counts every byte except continuation bytes (10xxxxxx): C3 A9 adds one, for its lead byte C3.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void StringLengthAtLeast::IsValid(Errors& errors) const {
  if (!Field.empty() && CodePoints(Field) < Min)
    errors.Add(GenerateKey(Name), FormatMessage("%s must be at least ", Name) + std::to_string(Min) + " characters long.");
}

void StringLengthAtMost::IsValid(Errors& errors) const {
  const std::size_t n = CodePoints(Field);
  if (n > Max)
    errors.Add(GenerateKey(Name), FormatMessage("%s must be at most ", Name) + std::to_string(Max) + " characters long.");
}

void FuncValidator::IsValid(Errors& errors) const {
  // An empty Fn fails the check; calling it would throw std::bad_function_call.
  if (!Fn || !Fn()) errors.Add(GenerateKey(Field), FormatMessage(Message, Field));
}

}  // namespace validate::validators
