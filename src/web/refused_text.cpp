/*
 * Looks for a NUL byte first and for broken UTF-8 second, and answers with one of two fixed errors
 * that IsRefusedText later recognises by comparison.
 */
#include "web/refused_text.h"

#include "base/utf8.h"

namespace web {

const base::Error& ErrNotUTF8() {
  static const base::Error e = base::Error::Http(
      400, "Bad Request: the request's path, query or form holds text that is not UTF-8, which no field may hold");
  return e;
}

base::Error RefusedText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return ErrNULByte();
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeUtf8(s);
    if (r.NotUtf8()) return ErrNotUTF8();
    s.remove_prefix(r.size);
  }
  // An empty error tests false, which is how callers see that the text passed.
  return {};
}

base::Error RefusedText(const Values& v) {
  // NUL is looked for across the whole set first, so it wins over bad UTF-8 in an earlier field.
  if (HoldsNUL(v)) return ErrNULByte();
  for (const auto& [name, value] : v.pairs()) {
    if (base::Error err = RefusedText(name)) return err;
    if (base::Error err = RefusedText(value)) return err;
  }
  return {};
}

bool IsRefusedText(const base::Error& err) { return err == ErrNULByte() || err == ErrNotUTF8(); }

}  // namespace web
