#include "validate/validators/validators.h"

#include <re2/re2.h>

namespace validate::validators {

std::string FormatMessage(const std::string& format, const std::string& label) {
  std::string out = format;
  if (auto p = out.find("%s"); p != std::string::npos) out.replace(p, 2, label);
  return out;
}

void StringIsPresent::IsValid(Errors& errors) const {
  if (Field.empty()) errors.Add(GenerateKey(Name), FormatMessage("%s can not be blank.", Name));
}

void IntIsPresent::IsValid(Errors& errors) const {
  if (Field == 0) errors.Add(GenerateKey(Name), FormatMessage("%s can not be blank.", Name));
}

void RegexMatch::IsValid(Errors& errors) const {
  if (Expr == nullptr || !re2::RE2::PartialMatch(Field, *Expr))
    errors.Add(GenerateKey(Name), FormatMessage("%s does not match the expected format.", Name));
}

namespace {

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
  if (!Fn || !Fn()) errors.Add(GenerateKey(Field), FormatMessage(Message, Field));
}

}  // namespace validate::validators
