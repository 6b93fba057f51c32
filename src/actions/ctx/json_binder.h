// Binding a JSON request body onto a record through its nlohmann from_json.
//
// Include only where JSON bodies are read (it pulls in nlohmann-json).
//
// Thread safety: a binder belongs to the request that made it.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "web/context.h"

namespace actions::ctx {

// Reads the body onto `T`; only JSON is accepted (415 for a form).
template <typename T>
class JSONBinder : public web::Binder {
 public:
  explicit JSONBinder(T& v) : v_(v) {}
  base::Error FromJSON(std::string_view json) override {
    return base::Capture([&] { nlohmann::json::parse(json).get_to(v_); });
  }
  base::Error FromForm(const web::Values&) override { return web::ErrUnsupportedMediaType(); }

 private:
  T& v_;
};

}  // namespace actions::ctx
