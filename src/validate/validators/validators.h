// The standard checks: presence of texts and numbers, a regular expression,
// and a check given as a function.
//
// Thread safety: each check is a plain value; IsValid only reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "validate/validator.h"

namespace re2 {
class RE2;
}

namespace validate::validators {

// Fails when Field is the empty text (blanks count as present):
// "<Name> can not be blank.".
struct StringIsPresent : Validator {
  StringIsPresent(std::string name, std::string field) : Name(std::move(name)), Field(std::move(field)) {}
  std::string Name;
  std::string Field;
  void IsValid(Errors& errors) const override;
};

// Fails when Field is blank (IsBlank): "<Name> can not be blank.", as
// StringIsPresent says of the empty text.
struct StringIsNotBlank : Validator {
  StringIsNotBlank(std::string name, std::string field) : Name(std::move(name)), Field(std::move(field)) {}
  std::string Name;
  std::string Field;
  void IsValid(Errors& errors) const override;
};

// Whether `text` is empty or holds nothing but white space: the ASCII
// blanks (space, tab, line feed, vertical tab, form feed, carriage return)
// and the Unicode spaces U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF. The browser client's
// blankText (client/js/00-core.js) takes the same set.
bool IsBlank(std::string_view text);

// Fails when Field is 0: "<Name> can not be blank.".
struct IntIsPresent : Validator {
  IntIsPresent(std::string name, std::int64_t field) : Name(std::move(name)), Field(field) {}
  std::string Name;
  std::int64_t Field;
  void IsValid(Errors& errors) const override;
};

// Fails when no part of Field matches Expr:
// "<Name> does not match the expected format.".
struct RegexMatch : Validator {
  RegexMatch(std::string name, std::string field, const re2::RE2* expr)
      : Name(std::move(name)), Field(std::move(field)), Expr(expr) {}
  std::string Name;
  std::string Field;
  const re2::RE2* Expr;
  void IsValid(Errors& errors) const override;
};

// Fails when Fn returns false; the message is Message with the label Field in
// place of "%s".
struct FuncValidator : Validator {
  FuncValidator(std::function<bool()> fn, std::string field, std::string message)
      : Fn(std::move(fn)), Field(std::move(field)), Message(std::move(message)) {}
  std::function<bool()> Fn;
  std::string Field;
  std::string Message;
  void IsValid(Errors& errors) const override;
};

// Fails when Field holds more than Max characters (UTF-8 code points):
// "<Name> must be at most <Max> characters long.". Keeps texts that the
// store's sized columns would refuse from reaching the store.
struct StringLengthAtMost : Validator {
  StringLengthAtMost(std::string name, std::string field, std::size_t max)
      : Name(std::move(name)), Field(std::move(field)), Max(max) {}
  std::string Name;
  std::string Field;
  std::size_t Max;
  void IsValid(Errors& errors) const override;
};

// Fails when Field holds fewer than Min characters (UTF-8 code points):
// "<Name> must be at least <Min> characters long.". The empty text passes:
// StringIsPresent reports that.
struct StringLengthAtLeast : Validator {
  StringLengthAtLeast(std::string name, std::string field, std::size_t min)
      : Name(std::move(name)), Field(std::move(field)), Min(min) {}
  std::string Name;
  std::string Field;
  std::size_t Min;
  void IsValid(Errors& errors) const override;
};

// Puts the label in place of the first "%s" of a message format.
std::string FormatMessage(const std::string& format, const std::string& label);

}  // namespace validate::validators
