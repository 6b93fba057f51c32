/*
 * Walks a value by its runtime Type and appends TOML text to a string. MarshalValue starts a
 * Writer on the root record; Record goes through the fields and hands each to Value, which writes
 * single values itself and recurses into pointers, lists, maps and nested records. The first error
 * ends the encoding and the text built so far is dropped, so Encoder passes only finished text to
 * its stream.
 */
#include "toml/encode.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "toml/ast/value.h"
#include "toml/snake_case.h"
#include "base/utf8.h"

namespace toml {

namespace {

constexpr std::string_view kIndentStep = "    ";

// Holds nothing but a reference to its output, so Record can cheaply aim a second Writer at
// another buffer. That string must outlive the Writer.
struct Writer {
  std::string& out;

  // `indent` is the leading space of each line and `prefix` the dotted path of the enclosing
  // sections. Both are empty at the root and grow together with each level.
  base::Error Record(const std::string& indent, const std::string& prefix, const Type* t, const void* v,
                     bool in_array);
  // `in_array` marks a list element, which gets neither a key nor a line end of its own. An empty
  // `doc` means no comment.
  base::Error Value(const std::string& indent, const std::string& prefix, const std::string& name, const Type* t,
                    const void* v, bool in_array, const std::string& doc);
  base::Error AnyValue(const Any& a);
};

// A timestamp also has the Struct kind but is written as a single value, so it must not count as a
// record.
bool IsRecord(const Type* t) { return t->kind == Kind::Struct && !t->is_time; }

// TOML headers name the full path however they are indented, so `inner` under `outer` becomes
// `outer.inner`.
std::string FullName(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Gives the shortest scientific form that reads back as the same double: 100 becomes 1e+02. A
  // float is widened before it gets here, so 3.14f becomes 3.140000104904175e+00. Such a form
  // takes at most 24 characters, so the buffer is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

base::Error Unsupported(Kind k) {
  return base::Error::New(fmt::format("toml: marshal: unsupported type {}", KindName(k)));
}

// Scalar text of a value of a scalar kind; false when the kind is not scalar.
bool ScalarText(const Type* t, const void* v, std::string* out) {
  // Each cast must name the C++ type stored for that kind, since `v` carries no type of its own.
  // `*out` is left untouched when the result is false.
  switch (t->kind) {
    case Kind::Bool: *out = *static_cast<const bool*>(v) ? "true" : "false"; return true;
    case Kind::Int8: *out = fmt::format("{}", static_cast<int>(*static_cast<const int8_t*>(v))); return true;
    case Kind::Int16: *out = fmt::format("{}", *static_cast<const int16_t*>(v)); return true;
    case Kind::Int32: *out = fmt::format("{}", *static_cast<const int32_t*>(v)); return true;
    case Kind::Int64: *out = fmt::format("{}", *static_cast<const int64_t*>(v)); return true;
    case Kind::Int: *out = fmt::format("{}", *static_cast<const long long*>(v)); return true;
    case Kind::Uint8: *out = fmt::format("{}", static_cast<unsigned>(*static_cast<const uint8_t*>(v))); return true;
    case Kind::Uint16: *out = fmt::format("{}", *static_cast<const uint16_t*>(v)); return true;
    case Kind::Uint32: *out = fmt::format("{}", *static_cast<const uint32_t*>(v)); return true;
    case Kind::Uint64: *out = fmt::format("{}", *static_cast<const uint64_t*>(v)); return true;
    case Kind::Uint: *out = fmt::format("{}", *static_cast<const unsigned long long*>(v)); return true;
    case Kind::Float32: *out = FloatText(*static_cast<const float*>(v)); return true;
    case Kind::Float64: *out = FloatText(*static_cast<const double*>(v)); return true;
    case Kind::String: *out = EncodeString(*static_cast<const std::string*>(v)); return true;
    default: return false;
  }
}

base::Error Writer::AnyValue(const Any& a) {
  return std::visit(
      [&](const auto& v) -> base::Error {
        using V = std::decay_t<decltype(v)>;
        // An empty Any, a timestamp and a list are refused here. The other alternatives go through
        // ScalarText with their own static type, so they read the same as a plain field of that
        // type.
        if constexpr (std::is_same_v<V, std::monostate> || std::is_same_v<V, base::Timestamp> ||
                      std::is_same_v<V, std::vector<Any>>) {
          return base::Error::New(
              fmt::format("toml: marshal: unable to detect a type of value `{}'", AnyText(a)));
        } else {
          std::string s;
          ScalarText(TypeOf<V>(), &v, &s);
          out += s;
          return {};
        }
      },
      a.value);
}

base::Error Writer::Value(const std::string& indent, const std::string& prefix, const std::string& name,
                          const Type* t, const void* v, bool in_array, const std::string& doc) {
  auto key_part = [&] {
    out += indent;
    if (!in_array) {
      out += name;
      out += " = ";
    }
  };
  auto line_end = [&] {
    if (!doc.empty()) {
      out += " # ";
      out += doc;
    }
    if (!in_array) out += "\n";
  };
  auto doc_line = [&] {
    if (!doc.empty()) {
      out += indent;
      out += "# ";
      out += doc;
      out += "\n";
    }
  };

  // The hook comes before every check of the kind, so a type registered as Int64 can still write
  // itself as text. Its result is inserted as it stands, so the hook must supply any quotes.
  if (t->marshal_toml) {
    auto text = t->marshal_toml(v);
    if (!text) return text.error();
    key_part();
    out += *text;
    line_end();
    return {};
  }
  // Must come before the switch, where the Struct kind would open a section for the timestamp.
  if (t->is_time) {
    key_part();
    out += ast::FormatTime(*static_cast<const base::Timestamp*>(v));
    line_end();
    return {};
  }
  std::string scalar;
  if (ScalarText(t, v, &scalar)) {
    key_part();
    out += scalar;
    line_end();
    return {};
  }
  switch (t->kind) {
    case Kind::Interface: {
      key_part();
      if (base::Error err = AnyValue(*static_cast<const Any*>(v))) return err;
      if (!in_array) out += "\n";
      return {};
    }
    case Kind::Ptr: {
      const Type* et = t->Elem();
      const void* target = t->ptr_get(v);
      if (target != nullptr) return Value(indent, prefix, name, et, target, in_array, doc);
      // A null pointer is written as the zero value of the type it points to, so a null integer
      // pointer gives 0. `zero` owns that storage and has to live until the nested call returns.
      OwnedValue zero(et);
      return Value(indent, prefix, name, et, zero.get(), in_array, doc);
    }
    case Kind::Slice:
    case Kind::Array: {
      // Pointers are stripped only to choose the layout. The calls below still get t->Elem(), so
      // that they follow each element's pointer themselves.
      const Type* et = t->Elem();
      while (et->kind == Kind::Ptr) et = et->Elem();
      const size_t n = t->len(v);
      const std::string full = FullName(prefix, name);
      // Each record gets its own `[[...]]` header with its fields one step deeper; an empty list
      // writes no header. Passing false gives those fields keys and line ends again.
      if (IsRecord(et)) {
        doc_line();
        for (size_t i = 0; i < n; ++i) {
          out += indent;
          out += "[[";
          out += full;
          out += "]]\n";
          if (base::Error err = Record(indent + std::string(kIndentStep), full, t->Elem(), t->at(v, i), false))
            return err;
        }
        return {};
      }
      doc_line();
      out += indent;
      if (!in_array) {
        out += name;
        out += " = ";
      }
      out += "[";
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        // Elements get an empty indent and no doc, which keeps the list on one line. A nested list
        // comes back through this same case, so {{1, 2}, {3}} gives [[1, 2], [3]].
        if (base::Error err = Value("", prefix, name, t->Elem(), t->at(v, i), true, "")) return err;
      }
      out += "]";
      if (!in_array) out += "\n";
      return {};
    }
    case Kind::Map: {
      doc_line();
      const std::string full = FullName(prefix, name);
      out += indent;
      out += "[";
      out += full;
      out += "]\n";
      // map_each passes its callback only an opaque pointer, so everything the callback needs
      // travels in this struct.
      struct Ctx {
        Writer* w;
        std::string indent, prefix;
        const Type* et;
        bool in_array;
        base::Error err;
      } ctx{this, indent + std::string(kIndentStep), full, t->Elem(), in_array, {}};
      t->map_each(v, &ctx, [](void* c, const std::string& key, const void* elem) {
        auto* x = static_cast<Ctx*>(c);
        // The callback cannot stop the walk, so after a failure the remaining keys are skipped and
        // the first error is kept.
        if (x->err) return;
        x->err = x->w->Value(x->indent, x->prefix, key, x->et, elem, x->in_array, "");
      });
      return ctx.err;
    }
    case Kind::Struct: {
      doc_line();
      const std::string full = FullName(prefix, name);
      out += indent;
      out += "[";
      out += full;
      out += "]\n";
      return Record(indent + std::string(kIndentStep), full, t, v, in_array);
    }
    default:
      return Unsupported(t->kind);
  }
}

base::Error Writer::Record(const std::string& indent, const std::string& prefix, const Type* t, const void* v,
                           bool in_array) {
  OwnedValue* zero_holder = nullptr;
  std::unique_ptr<OwnedValue> zero;
  while (t->kind == Kind::Ptr) {
    const Type* et = t->Elem();
    const void* target = t->ptr_get(v);
    if (target == nullptr) {
      zero = std::make_unique<OwnedValue>(et);
      zero_holder = zero.get();
      target = zero_holder->get();
    }
    v = target;
    t = et;
  }
  // Also reached with the root value, so marshalling a bare int64 fails here with "unsupported
  // type int64".
  if (!IsRecord(t)) return Unsupported(t->kind);
  // Fields keep their declared order within each buffer. Both are appended to `out` only after
  // every field has succeeded, so a failing record adds nothing.
  std::string plain, tables;
  for (const FieldInfo& f : t->fields) {
    if (!f.exported) continue;
    Tag tag = ExtractTag(f.tag);
    if (tag.name == "-") continue;
    // An untagged SMTPHost is written as smtp_host; a tag name is used unchanged.
    std::string name = tag.name.empty() ? ToSnakeCase(f.name) : tag.name;
    const Type* ft = f.type();
    const void* fv = f.cget(v);
    // Applies when the option text is exactly "omitempty" and the type offers a zero test;
    // otherwise a zero value is still written.
    if (tag.options == "omitempty" && ft->is_zero && ft->is_zero(fv)) continue;
    const bool to_tables = ft->kind == Kind::Map || ft->kind == Kind::Slice || IsRecord(ft);
    Writer w{to_tables ? tables : plain};
    if (base::Error err = w.Value(indent, prefix, name, ft, fv, in_array, f.doc)) return err;
  }
  out += plain;
  out += tables;
  return {};
}

bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // The mask ignores the lowest bit and the plane, so it catches the last two code points of every
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

}  // namespace

std::string EncodeString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeUtf8(s.substr(i));
    // The decoder reports a broken byte as U+FFFD of size 1. A real U+FFFD in the text takes three
    // bytes, so the size tells them apart and the real one is kept.
    const bool invalid = r.rune == 0xFFFD && r.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Moves on by one byte only, so that a valid character right after the broken byte is still
      // read whole.
      i += 1;
      continue;
    }
    const char32_t c = r.rune;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (!IsPrintable(c)) {
          if (c > 0xFFFF) {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          }
        } else {
          // Copies the original bytes, so a printable multi-byte character passes through
          // unchanged.
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out += "\"";
  return out;
}

base::Result<std::string> MarshalValue(const Type* t, const void* v) {
  std::string out;
  Writer w{out};
  if (base::Error err = w.Record("", "", t, v, false)) return base::Fail(err);
  return out;
}

base::Error Encoder::Write(const std::string& text) {
  w_.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing first lets a failure in the stream's buffered output show in the state tested next. A
  // stream that was already bad also ends in the error.
  w_.flush();
  if (!w_) return base::Error::New("toml: write failed");
  return {};
}

}  // namespace toml
