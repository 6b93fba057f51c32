// Value nodes of a parsed TOML document.
//
// Every value keeps both its converted text (`Value`) and the exact source
// characters it came from (`Data`, a view into the parse's list of input code
// points, kept alive by the root table). Positions are indices into those code
// points, not byte offsets. Numbers, booleans and date-times are converted on
// demand by their accessors, which report a failure as an error value.
//
// Nodes are created by the syntax-tree builder and are read-only afterwards;
// a finished tree may be read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"

namespace toml::ast {

// Source characters of a node: code points of the parse's input.
using Runes = std::span<const char32_t>;

// UTF-8 text of a run of code points.
std::string RunesToString(Runes r);

struct Position {
  int Begin = 0;  // index of the node's first code point
  int End = 0;    // index one past its last
};

enum class ValueKind { String, Integer, Float, Boolean, Datetime, Array };

// The interface of all value nodes.
class Value {
 public:
  virtual ~Value() = default;
  ValueKind kind() const { return kind_; }

  int Pos() const { return Position.Begin; }
  int End() const { return Position.End; }
  // The source characters as text.
  std::string Source() const { return RunesToString(Data); }

  ast::Position Position;
  Runes Data;

 protected:
  explicit Value(ValueKind k) : kind_(k) {}

 private:
  ValueKind kind_;
};

// A string; `Value` is the decoded text (quotes removed, escapes decoded).
class String : public ast::Value {
 public:
  String() : ast::Value(ValueKind::String) {}
  std::string Value;
};

// An integer; `Value` is its text without underscores, sign included.
class Integer : public ast::Value {
 public:
  Integer() : ast::Value(ValueKind::Integer) {}
  // The text as a base-10 signed 64-bit integer.
  base::Result<int64_t> Int() const;
  std::string Value;
};

// A float; `Value` is its text without underscores.
class Float : public ast::Value {
 public:
  Float() : ast::Value(ValueKind::Float) {}
  // The text as an IEEE 754 double.
  base::Result<double> Float64() const;
  std::string Value;
};

// A boolean; `Value` is "true" or "false" as written.
class Boolean : public ast::Value {
 public:
  Boolean() : ast::Value(ValueKind::Boolean) {}
  base::Result<bool> Bool() const;
  std::string Value;
};

// A date-time; `Value` is the text as written.
class Datetime : public ast::Value {
 public:
  Datetime() : ast::Value(ValueKind::Datetime) {}
  // The text read as RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00").
  base::Result<base::Timestamp> Time() const;
  std::string Value;
};

// An array; `Value` holds the elements in source order.
class Array : public ast::Value {
 public:
  Array() : ast::Value(ValueKind::Array) {}
  std::vector<std::unique_ptr<ast::Value>> Value;
};

// Conversions used by the accessors; exposed for callers holding plain text.
base::Result<int64_t> ParseInt(const std::string& text);
base::Result<double> ParseFloat(const std::string& text);
base::Result<base::Timestamp> ParseTime(const std::string& text);
// RFC 3339 text of a timestamp: fraction only when non-zero, without trailing
// zeros; "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
std::string FormatTime(const base::Timestamp& t);

}  // namespace toml::ast
