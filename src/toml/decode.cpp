/*
 * Copies a parsed document into memory described by Type records. UnmarshalInto parses the text
 * and UnmarshalTableInto follows references to the real target; DecodeTable then finds a place for
 * each key and passes values to SetValue and nested tables back to itself. A type with an
 * unmarshal_toml hook receives source text instead and does its own decoding. Record fields are
 * written in place as the walk proceeds, so after an error the target may be partly filled. The
 * one piece of shared state is the logger, guarded by g_logger_mu.
 */
#include "toml/decode.h"

#include <cfloat>
#include <limits>
#include <shared_mutex>

#include <fmt/format.h>

#include "toml/parse.h"

namespace toml {

namespace {

std::shared_mutex g_logger_mu;
base::Logger* g_logger = nullptr;

// The lock covers reading the pointer, not using the logger afterwards, so a logger must outlive
// any decode that may have fetched it.
base::Logger* GetLogger() {
  std::shared_lock lock(g_logger_mu);
  return g_logger;
}

// A field found for a key: where it lives and what it is called.
struct FoundField {
  const Type* type = nullptr;
  void* ptr = nullptr;
  std::string name;
};

bool IsAsciiLetterOrDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Raises the first letter of each word. Underscore counts as part of a word: foo-bar becomes
// Foo-Bar, but foo_bar becomes Foo_bar. Bytes of non-ASCII characters also count as word parts, so
// a letter right after one stays as it is.
std::string TitleForm(std::string_view key) {
  std::string out(key);
  bool prev_sep = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (prev_sep && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 'a' + 'A');
    if (c < 0x80) {
      prev_sep = !(IsAsciiLetterOrDigit(c) || c == '_');
    } else {
      prev_sep = false;
    }
  }
  return out;
}

std::string ToUpperAscii(char c) {
  return std::string(1, (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
}

// Drops underscores and raises the letter after each run of them, as well as the first: foo_bar
// and foo__bar both become FooBar. A key made only of underscores gives an empty string.
std::string CamelForm(std::string_view key) {
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper) {
      out += ToUpperAscii(c);
      upper = false;
      continue;
    }
    out.push_back(c);
  }
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string UpperForm(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Looks a declared name up among the exported fields of a record and of the
// records it embeds.
bool FieldByName(const Type* rt, void* rec, std::string_view name, FoundField* out) {
  // The record's own fields are searched before those of embedded records, so an outer field hides
  // an embedded one of the same name.
  for (const FieldInfo& f : rt->fields) {
    if (f.exported && f.name == name) {
      out->type = f.type();
      out->ptr = f.get(rec);
      out->name = std::string(name);
      return true;
    }
  }
  for (const FieldInfo& f : rt->fields) {
    if (!f.embedded) continue;
    const Type* et = f.type();
    // Embedded records are searched depth first in declaration order and the first hit wins. A
    // timestamp is a single value here, so its fields are not searched.
    if (et->kind == Kind::Struct && !et->is_time && FieldByName(et, f.get(rec), name, out)) return true;
  }
  return false;
}

// A tag that names the key exactly wins over any field name. Otherwise three spellings are tried
// in turn: user_id is looked up as User_id, UserId and USER_ID. Tags are read only on the record
// itself; embedded records are reached by field name.
bool FindRecordField(const Type* rt, void* rec, const std::string& key, FoundField* out) {
  for (const FieldInfo& f : rt->fields) {
    if (!f.exported || f.tag.empty()) continue;
    if (ExtractTag(f.tag).name == key) {
      out->type = f.type();
      out->ptr = f.get(rec);
      out->name = f.name;
      return true;
    }
  }
  for (const std::string& form : {TitleForm(key), CamelForm(key), UpperForm(key)}) {
    if (form.empty()) continue;
    if (FieldByName(rt, rec, form, out)) return true;
  }
  return false;
}

// Follows every reference level, giving each a freshly made value.
void FreshReferences(const Type*& t, void*& p) {
  // Both parameters are references, so the caller's type and pointer advance together and end at
  // the first non-reference type. A type that is no reference is left unchanged.
  while (t->kind == Kind::Ptr) {
    p = t->ptr_fresh(p);
    t = t->Elem();
  }
}

base::Error Errorf(std::string text) { return base::Error::New(std::move(text)); }


base::Error OutOfRange(int64_t v, Kind k) {
  return Errorf(fmt::format("value {} is out of range for `{}` type", v, KindName(k)));
}

// Declared ahead because SetArray and SetValue call each other for nested arrays.
base::Error SetValue(const Type* t, void* p, const ast::Value& v);

// Checks the range before narrowing, so 300 for an 8-bit unsigned target is an error and not 44.
// The lambdas take the limits from the pointer type chosen in the switch, which must therefore
// match the storage of that kind.
base::Error SetInteger(const Type* t, void* p, int64_t v) {
  auto store_signed = [&](auto* dst) -> base::Error {
    using D = std::remove_pointer_t<decltype(dst)>;
    if (v < std::numeric_limits<D>::min() || v > std::numeric_limits<D>::max()) return OutOfRange(v, t->kind);
    *dst = static_cast<D>(v);
    return {};
  };
  auto store_unsigned = [&](auto* dst) -> base::Error {
    using D = std::remove_pointer_t<decltype(dst)>;
    // The sign is tested first because the cast would turn -1 into the largest 64-bit value, which
    // a Uint64 target would accept.
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<D>::max()) return OutOfRange(v, t->kind);
    *dst = static_cast<D>(v);
    return {};
  };
  switch (t->kind) {
    case Kind::Int8: return store_signed(static_cast<int8_t*>(p));
    case Kind::Int16: return store_signed(static_cast<int16_t*>(p));
    case Kind::Int32: return store_signed(static_cast<int32_t*>(p));
    case Kind::Int64: return store_signed(static_cast<int64_t*>(p));
    case Kind::Int: return store_signed(static_cast<long long*>(p));
    case Kind::Uint8: return store_unsigned(static_cast<uint8_t*>(p));
    case Kind::Uint16: return store_unsigned(static_cast<uint16_t*>(p));
    case Kind::Uint32: return store_unsigned(static_cast<uint32_t*>(p));
    case Kind::Uint64: return store_unsigned(static_cast<uint64_t*>(p));
    case Kind::Uint: return store_unsigned(static_cast<unsigned long long*>(p));
    case Kind::Interface: static_cast<Any*>(p)->value = v; return {};
    default: return Errorf(fmt::format("`{}' is not any types of int", t->Name()));
  }
}

base::Error SetFloat(const Type* t, void* p, double v) {
  switch (t->kind) {
    case Kind::Float32:
      // Compared as double, before narrowing: 1e39 is refused, and so is infinity. NaN fails the
      // comparison and is stored.
      if (std::abs(v) > FLT_MAX) return Errorf(fmt::format("value {} is out of range for `float32` type", v));
      *static_cast<float*>(p) = static_cast<float>(v);
      return {};
    case Kind::Float64: *static_cast<double*>(p) = v; return {};
    case Kind::Interface: static_cast<Any*>(p)->value = v; return {};
    default: return Errorf(fmt::format("`{}' is not float32 or float64", t->Name()));
  }
}

base::Error NotAssignable(const char* value_type, const Type* t) {
  return Errorf(fmt::format("`{}' type is not assignable to `{}' type", value_type, t->Name()));
}

base::Error SetArray(const Type* t, void* p, const ast::Array& a) {
  static const base::Error kMixed = base::Error::New("array cannot contain multiple types");
  // An empty array leaves the target untouched, whatever its type, so earlier contents of a slice
  // remain.
  if (a.Value.empty()) return {};
  const ast::ValueKind first = a.Value.front()->kind();
  for (const auto& e : a.Value) {
    // Only the outer kinds are compared, before anything is stored. [1, 2.0] is refused as integer
    // and float, while [[1], ["a"]] passes because both elements are arrays.
    if (e->kind() != first) return kMixed;
  }
  if (t->kind == Kind::Interface) {
    std::vector<Any> list;
    list.reserve(a.Value.size());
    const Type* at = TypeOf<Any>();
    for (const auto& e : a.Value) {
      Any elem;
      if (base::Error err = SetValue(at, &elem, *e)) return err;
      list.push_back(std::move(elem));
    }
    static_cast<Any*>(p)->value = std::move(list);
    return {};
  }
  if (t->kind != Kind::Slice) return Errorf(fmt::format("array is not assignable to `{}' type", t->Name()));
  // The list is built aside and moved over at the end, so a failing element leaves the old slice
  // intact and success replaces it instead of appending.
  OwnedValue list(t);
  t->reserve(list.get(), a.Value.size());
  const Type* et = t->Elem();
  for (const auto& e : a.Value) {
    void* slot = t->append(list.get());
    if (base::Error err = SetValue(et, slot, *e)) return err;
  }
  t->move_assign(p, list.get());
  return {};
}

base::Error SetValue(const Type* t, void* p, const ast::Value& v) {
  // References are resolved first so that the hook and kind tests below see the type they lead to.
  // The new values stay in place even if the conversion then fails.
  FreshReferences(t, p);
  if (t->unmarshal_toml) return t->unmarshal_toml(p, v.Source());
  // The kind in the document picks the setter and there is no conversion between kinds: the
  // integer 1 for a Float64 target ends in the error from SetInteger.
  switch (v.kind()) {
    case ast::ValueKind::Integer: {
      auto n = static_cast<const ast::Integer&>(v).Int();
      if (!n) return n.error();
      return SetInteger(t, p, *n);
    }
    case ast::ValueKind::Float: {
      auto f = static_cast<const ast::Float&>(v).Float64();
      if (!f) return f.error();
      return SetFloat(t, p, *f);
    }
    case ast::ValueKind::String: {
      const std::string& s = static_cast<const ast::String&>(v).Value;
      if (t->kind == Kind::String) {
        *static_cast<std::string*>(p) = s;
      } else if (t->kind == Kind::Interface) {
        static_cast<Any*>(p)->value = s;
      } else {
        return NotAssignable("string", t);
      }
      return {};
    }
    case ast::ValueKind::Boolean: {
      auto b = static_cast<const ast::Boolean&>(v).Bool();
      if (!b) return b.error();
      if (t->kind == Kind::Bool) {
        *static_cast<bool*>(p) = *b;
      } else if (t->kind == Kind::Interface) {
        static_cast<Any*>(p)->value = *b;
      } else {
        return NotAssignable("bool", t);
      }
      return {};
    }
    case ast::ValueKind::Datetime: {
      auto tm = static_cast<const ast::Datetime&>(v).Time();
      if (!tm) return tm.error();
      // Timestamps are recognised by is_time, not by kind, because other code here has to tell
      // them apart from ordinary Struct types.
      if (t->is_time) {
        *static_cast<base::Timestamp*>(p) = *tm;
      } else if (t->kind == Kind::Interface) {
        static_cast<Any*>(p)->value = *tm;
      } else {
        return NotAssignable("time.Time", t);
      }
      return {};
    }
    case ast::ValueKind::Array:
      return SetArray(t, p, static_cast<const ast::Array&>(v));
  }
  return {};
}

base::Error DecodeTable(const ast::Table& table, const Type* dt, void* dest, const std::string& passed_name);

// Decodes a table into a new value of a record or key/value-table type and
// moves it into `p` on success.
base::Error DecodeNested(const ast::Table& table, const Type* t, void* p) {
  // Decoding starts from a new value, so a nested table replaces what the field held before;
  // nothing is merged, and an error leaves the old contents alone.
  OwnedValue fresh(t);
  if (base::Error err = DecodeTable(table, t, fresh.get(), "*" + t->Name())) return err;
  t->move_assign(p, fresh.get());
  return {};
}

// Gives a hook on the field's type one text for the whole array of tables, with a line feed
// between elements and none at the end.
std::string JoinedSources(const ast::TableList& list) {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += "\n";
    s += list[i]->Source();
  }
  return s;
}

// Each entry is one of three things: a key with a value, a table, or an array of tables. The
// passed_name argument serves only the log message. If the target is neither a map nor a record,
// every key takes the not-found path.
base::Error DecodeTable(const ast::Table& table, const Type* dt, void* dest, const std::string& passed_name) {
  if (dt->unmarshal_toml) return dt->unmarshal_toml(dest, table.Source());
  const bool dest_is_map = dt->kind == Kind::Map;
  const bool dest_is_record = dt->kind == Kind::Struct && !dt->is_time;
  for (const auto& [key, entry] : table.Fields) {
    FoundField f;
    std::unique_ptr<OwnedValue> map_slot;
    bool found = false;
    if (dest_is_map) {
      // A map entry is decoded into its own new value, which lives until the end of this iteration
      // and is stored in the map only after success.
      map_slot = std::make_unique<OwnedValue>(dt->Elem());
      f.type = dt->Elem();
      f.ptr = map_slot->get();
      f.name = key;
      found = true;
    } else if (dest_is_record) {
      found = FindRecordField(dt, dest, key, &f);
    }
    // An unknown key is not an error. It is logged if a logger is set, with the first element's
    // line for an array of tables, and then skipped.
    if (!found) {
      if (base::Logger* lg = GetLogger()) {
        int64_t line = 0;
        if (auto* kv = std::get_if<std::unique_ptr<ast::KeyValue>>(&entry)) line = (*kv)->Line;
        if (auto* t = std::get_if<std::unique_ptr<ast::Table>>(&entry)) line = (*t)->Line;
        if (auto* l = std::get_if<ast::TableList>(&entry)) line = l->front()->Line;
        lg->Printf("line {}: field corresponding to `{}' is not defined in `{}'", line, key, passed_name);
      }
      continue;
    }
    if (auto* kvp = std::get_if<std::unique_ptr<ast::KeyValue>>(&entry)) {
      const ast::KeyValue& kv = **kvp;
      if (base::Error err = SetValue(f.type, f.ptr, *kv.Value)) {
        // The location is added here, next to the pair. Outer levels return the error unchanged,
        // so the message names the innermost type and field only.
        return Errorf(fmt::format("line {}: {}.{}: {}", kv.Line, dt->Name(), f.name, err.Text()));
      }
    } else if (auto* tp = std::get_if<std::unique_ptr<ast::Table>>(&entry)) {
      const ast::Table& sub = **tp;
      const Type* ft = f.type;
      void* fp = f.ptr;
      // Resolved before the checks so that a reference to a record or map is accepted like the
      // record or map itself.
      FreshReferences(ft, fp);
      if (ft->unmarshal_toml) {
        if (base::Error err = ft->unmarshal_toml(fp, sub.Source())) return err;
      } else if ((ft->kind == Kind::Struct && !ft->is_time) || ft->kind == Kind::Map) {
        if (base::Error err = DecodeNested(sub, ft, fp)) return err;
      } else {
        return Errorf(fmt::format("line {}: `{}.{}' must be struct or map, but {} given", sub.Line, dt->Name(),
                                  f.name, KindName(ft->kind)));
      }
    } else {
      const ast::TableList& list = std::get<ast::TableList>(entry);
      const Type* ft = f.type;
      // Unlike the table case, references around the field's own type are not followed, so a
      // reference to a slice is refused below unless that reference type has a hook.
      if (ft->unmarshal_toml) {
        if (base::Error err = ft->unmarshal_toml(f.ptr, JoinedSources(list))) return err;
      } else {
        if (ft->kind != Kind::Slice) {
          return Errorf(fmt::format("line {}: `{}.{}' must be slice type, but {} given", list.front()->Line,
                                    dt->Name(), f.name, KindName(ft->kind)));
        }
        const Type* et = ft->Elem();
        // Looks through references around the element type to find what they lead to. Elements may
        // be maps directly, but not references to maps; this is settled before the first append.
        int refs = 0;
        while (et->kind == Kind::Ptr) {
          et = et->Elem();
          ++refs;
        }
        if (refs > 0 && et->kind == Kind::Map) {
          return Errorf(fmt::format("line {}: `{}.{}' cannot hold tables as `{}'", list.front()->Line, dt->Name(),
                                    f.name, ft->Elem()->Name()));
        }
        for (const auto& elem : list) {
          // Elements go straight into the field's slice, after any it already holds, and those
          // appended before a failure stay there.
          void* slot = ft->append(f.ptr);
          // Taken anew for each element, because FreshReferences moves both the type and the slot
          // onward.
          const Type* st = ft->Elem();
          FreshReferences(st, slot);
          if (base::Error err = DecodeTable(*elem, st, slot, "*" + st->Name())) return err;
        }
      }
    }
    // Reached only when the entry was decoded without error, so a failed value never enters the
    // map.
    if (dest_is_map) dt->map_store(dest, key, f.ptr);
  }
  return {};
}

}  // namespace

base::Error UnmarshalTableInto(const ast::Table& table, const Type* type, void* target,
                               const std::string& passed_name) {
  static const base::Error kNil = base::Error::New("v must not be nil");
  if (target == nullptr) return kNil;
  // Follow references to the value they lead to.
  while (type->kind == Kind::Ptr) {
    // An existing inner value is kept and only a null reference gets a new one, in contrast to
    // FreshReferences. Record fields that the caller filled in beforehand and the document does
    // not mention therefore survive.
    const void* inner = type->ptr_get(target);
    target = inner ? const_cast<void*>(inner) : type->ptr_fresh(target);
    type = type->Elem();
  }
  return DecodeTable(table, type, target, passed_name);
}

base::Error UnmarshalInto(std::string_view data, const Type* type, void* target, const std::string& passed_name) {
  auto root = Parse(data);
  // Parse errors go out as they are; only decoding errors get the unmarshal prefix, with the
  // original kept as the cause.
  if (!root) return root.error();
  if (base::Error err = UnmarshalTableInto(**root, type, target, passed_name)) {
    return base::Error::WithCause("toml: unmarshal: " + err.Text(), err);
  }
  return {};
}

// Reads in blocks of 64 KiB and tests the size after each, so at most one block beyond the limit
// is held. A document of exactly kMaxDocumentSize bytes is accepted.
base::Result<std::string> ReadDocument(std::istream& r) {
  std::string data;
  char buf[65536];
  while (r) {
    r.read(buf, sizeof buf);
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count. They are appended here before the loop condition is tested again.
    data.append(buf, static_cast<size_t>(r.gcount()));
    if (data.size() > kMaxDocumentSize) {
      return base::Fail(fmt::format("toml: document too large (more than {} bytes)", kMaxDocumentSize));
    }
  }
  // Only bad() signals a real read error; fail() is also set when the input simply ends.
  if (r.bad()) return base::Fail("toml: read failed");
  return data;
}

// Null turns logging off. The exclusive lock waits for readers that are fetching the pointer.
void SetLogger(base::Logger* logger) {
  std::unique_lock lock(g_logger_mu);
  g_logger = logger;
}

}  // namespace toml

