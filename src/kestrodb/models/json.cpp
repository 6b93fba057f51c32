/*
 * Turns JSON text into a Value and a Value back into JSON text. Reading hands the text to the
 * nlohmann event parser, which drives a Builder that assembles the tree on its own stack and keeps
 * the first reason to stop. Writing recurses through AppendJSON, which appends to one shared
 * string and stops at the first value JSON cannot hold.
 */
#include "kestrodb/models/json.h"

#include "base/ascii.h"
#include "base/base64.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrodb::models {
namespace {

// Builds a Value from the reader's events with an explicit stack, so deep
// input costs no native stack.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value(b)); }
  // Integers go through double as well, so those beyond 2^53 may be rounded: 9007199254740993 is
  // read as 9007199254740992.
  bool number_integer(number_integer_t n) override { return Put(Value(static_cast<double>(n))); }
  bool number_unsigned(number_unsigned_t n) override { return Put(Value(static_cast<double>(n))); }
  bool number_float(number_float_t f, const string_t& text) override {
    if (!std::isfinite(f)) {
      error = fmt::format("json: number {} is out of range", text);
      return false;
    }
    return Put(Value(static_cast<double>(f)));
  }
  bool string(string_t& s) override { return Put(Value(std::move(s))); }
  // JSON text has no binary values; this event exists for the library's binary formats, and false
  // stops the read.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(Value(Value::Object{})); }
  bool key(string_t& k) override {
    // Held until the next value event, where Put or Open moves it out.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(Value::List{})); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[")) {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The echo of the last token can be long and need not be UTF-8; the
    // line and column already say where the input went wrong.
    const size_t echo = what.find("; last read: ");
    if (echo != std::string_view::npos) what = what.substr(0, echo);
    error = fmt::format("json: {}", what);
    return false;
  }

  // Complete only when the whole read succeeded; after a stop it must not be used.
  Value root;
  std::string error;

 private:
  struct Frame {
    Value value;
    std::string key;  // the member name the container goes under in its parent
  };

  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open.
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back().value;
    if (auto* obj = top.get<Value::Object>()) {
      // Appends without looking for the name, so repeated members are all kept, in input order.
      obj->emplace_back(std::move(key_), std::move(v));
    } else {
      // Open is called with objects and lists only, so a container that is not an object must be a
      // list.
      top.get<Value::List>()->push_back(std::move(v));
    }
    return true;
  }
  bool Open(Value container) {
    // The size counts containers already open: the 512th still opens, the 513th is refused.
    if (static_cast<int>(stack_.size()) >= kMaxJSONDepth) {
      error = fmt::format("json: nesting deeper than {} levels", kMaxJSONDepth);
      return false;
    }
    // The name has to be saved here because members inside the container overwrite key_.
    stack_.push_back(Frame{std::move(container), std::move(key_)});
    return true;
  }
  // Pops before calling Put, so that Put sees the parent on top. For {"a":{"b":1}} the inner frame
  // saved "a"; closing it restores key_ from "b"'s leftover to "a", and the object goes into the
  // outer one under that name.
  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    return Put(std::move(f.value));
  }

  // Open containers, outermost first; empty again once the root is complete.
  std::vector<Frame> stack_;
  std::string key_;
};

// Expects a finite number, which AppendJSON checks beforehand. Zero takes the plain form, while
// 1e21 is the first magnitude to take the exponent form.
void AppendFloat(std::string& out, double f, bool single) {
  // Plain decimals for the usual magnitudes, the exponent form for the rest.
  const double a = std::fabs(f);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out += FormatFloatF(f, single);
    return;
  }
  std::string s = FormatFloatG(f, single);
  // "1e-07" -> "1e-7".
  const size_t e = s.find('e');
  // Position e + 2 lies just behind the exponent's sign, so "1e-10" has a 1 there and stays as it
  // is.
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
}

void AppendBase64(std::string& out, std::string_view in) {
  out += '"';
  out += base::Base64Encode(in);
  out += '"';
}

}  // namespace

// Exceptions derived from std::exception become error results too, so callers have one failure
// path to handle.
base::Result<Value> ParseJSON(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& ex) {
    return base::Fail(fmt::format("json: {}", ex.what()));
  }
  // The fallback text covers a stop that left no message, as the binary event does.
  if (!ok) return base::Fail(b.error.empty() ? std::string("json: invalid input") : b.error);
  return std::move(b.root);
}

std::string QuoteJSON(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Error AppendJSON(std::string& out, const Value& v) {
  // Set from inside the visitor, whose own return only leaves the lambda.
  base::Error err;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            err = base::Error::New(fmt::format("json: unsupported value: {}", FormatFloatG(x, false)));
            return;
          }
          AppendFloat(out, x, std::is_same_v<T, float>);
        } else if constexpr (std::is_integral_v<T>) {
          // Integers are written with all their digits, though ParseJSON would read them back as
          // doubles.
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          AppendBase64(out, x.data);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += QuoteJSON(x);
        } else if constexpr (std::is_same_v<T, Value::List>) {
          out += '[';
          // Testing err stops the loop at the first failing element; the bracket is still
          // appended, so the error, not the text, tells the caller of the failure.
          for (size_t i = 0; i < x.size() && !err; ++i) {
            if (i > 0) out += ',';
            err = AppendJSON(out, x[i]);
          }
          out += ']';
        } else {
          out += '{';
          for (size_t i = 0; i < x.size() && !err; ++i) {
            if (i > 0) out += ',';
            out += QuoteJSON(x[i].first);
            out += ':';
            err = AppendJSON(out, x[i].second);
          }
          out += '}';
        }
      },
      v.variant());
  return err;
}

// Drops the partial text on failure, unlike AppendJSON.
base::Result<std::string> WriteJSON(const Value& v) {
  std::string out;
  if (base::Error err = AppendJSON(out, v)) return std::unexpected(err);
  return out;
}

bool JSONKeyMatches(std::string_view member, std::string_view field) { return base::EqualFoldAscii(member, field); }

// Kinds are tested one by one and the rest counts as a number; for a value from ParseJSON that
// rest is always a double.
std::string_view JSONKind(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.is<bool>()) return "bool";
  if (v.is<std::string>()) return "string";
  if (v.is<Value::List>()) return "array";
  if (v.is<Value::Object>()) return "object";
  return "number";
}

}  // namespace kestrodb::models
