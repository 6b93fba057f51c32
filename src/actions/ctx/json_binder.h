// Binding a JSON request body onto a record through its nlohmann from_json.
//
// Include only where JSON bodies are read (it pulls in nlohmann-json).
//
// Thread safety: a binder belongs to the request that made it.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/context.h"

namespace actions::ctx {

// 400: a record's body is not a JSON object (null, a list, a bare value).
inline const base::Error& ErrBodyNotObject() {
  static const base::Error err = base::Error::Http(400, "invalid JSON body: the body must be a JSON object");
  return err;
}
// 400: a list's body is not a JSON array.
inline const base::Error& ErrBodyNotArray() {
  static const base::Error err = base::Error::Http(400, "invalid JSON body: the body must be a JSON array");
  return err;
}

// 400s for what the JSON library refused, in words of our own: its messages
// quote the bytes it stopped at.
inline const base::Error& ErrBodyNotJSON() {
  static const base::Error err =
      base::Error::Http(400, "invalid JSON body: the body is not valid JSON (or not valid UTF-8)");
  return err;
}
inline const base::Error& ErrBodyWrongType() {
  static const base::Error err = base::Error::Http(400, "invalid JSON body: a value in the body has the wrong type");
  return err;
}
inline const base::Error& ErrBodyOutOfRange() {
  static const base::Error err = base::Error::Http(400, "invalid JSON body: a number in the body is out of range");
  return err;
}
inline const base::Error& ErrBodyDoesNotFit() {
  static const base::Error err = base::Error::Http(400, "invalid JSON body: the body does not fit this request");
  return err;
}

// 400: a string of the body (a value or a key) holds a NUL byte ("\u0000").
// No field of the console's may hold one: the store servers and C libraries
// behind it would cut the text short there.
inline const base::Error& ErrBodyHoldsNUL() {
  static const base::Error err =
      base::Error::Http(400, "invalid JSON body: a string in the body holds a NUL byte (\\u0000), which no field may hold");
  return err;
}

// Whether a string of `doc`, a value or an object's key, at any depth holds
// a NUL byte. Walks with a list of its own rather than by recursion, so a
// deeply nested body cannot exhaust the stack.
inline bool HoldsNUL(const nlohmann::json& doc) {
  auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  std::vector<const nlohmann::json*> todo = {&doc};
  while (!todo.empty()) {
    const nlohmann::json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (nul(j->get_ref<const std::string&>())) return true;
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (nul(it.key())) return true;
        todo.push_back(&it.value());
      }
    } else if (j->is_array()) {
      for (const auto& e : *j) todo.push_back(&e);
    }
  }
  return false;
}

// Runs `fn`, which reads a body with the JSON library; the library's
// exceptions become the 400s above by their type, any other exception an
// error of its own (which the router answers with 400 and its text).
template <class F>
base::Error CaptureJSON(F&& fn) {
  try {
    fn();
    return {};
  } catch (const nlohmann::json::parse_error&) {
    return ErrBodyNotJSON();
  } catch (const nlohmann::json::type_error&) {
    return ErrBodyWrongType();
  } catch (const nlohmann::json::out_of_range&) {
    return ErrBodyOutOfRange();
  } catch (const nlohmann::json::exception&) {
    return ErrBodyDoesNotFit();
  } catch (...) {
    return base::FromCurrentException();
  }
}

template <typename T>
inline constexpr bool kIsJSONList = false;
template <typename E, typename A>
inline constexpr bool kIsJSONList<std::vector<E, A>> = true;

// Parses `json` and checks that its top level is what `T` reads (an array
// for a list, else an object), so that `null`, `[]` or `"x"` is refused
// rather than read as an empty record, and that no string holds a NUL byte
// (ErrBodyHoldsNUL). Every JSON body the console binds is read here. Returns
// the parsed document through `out`; the JSON library's failures come back
// as the 400s above.
template <typename T>
base::Error ParseJSONBody(std::string_view json, nlohmann::json& out) {
  if (base::Error err = CaptureJSON([&] { out = nlohmann::json::parse(json); })) return err;
  if constexpr (kIsJSONList<T>) {
    if (!out.is_array()) return ErrBodyNotArray();
  } else {
    if (!out.is_object()) return ErrBodyNotObject();
  }
  if (HoldsNUL(out)) return ErrBodyHoldsNUL();
  return {};
}

// Reads the body onto `T` (see ParseJSONBody); only JSON is accepted (415
// for a form).
template <typename T>
class JSONBinder : public web::Binder {
 public:
  explicit JSONBinder(T& v) : v_(v) {}
  base::Error FromJSON(std::string_view json) override {
    nlohmann::json j;
    if (base::Error err = ParseJSONBody<T>(json, j)) return err;
    return CaptureJSON([&] { j.get_to(v_); });
  }
  base::Error FromForm(const web::Values&) override { return web::ErrUnsupportedMediaType(); }

 private:
  T& v_;
};

}  // namespace actions::ctx
