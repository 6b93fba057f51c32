/*
 * Wraps each kind of failure in a shared, polymorphic record and turns a failed HTTP reply into
 * one. The three New functions move their argument into the record, and IsFatal later recovers the
 * kind with a cast. ErrorFromResponse ends in NewError, so a readable reply keeps its status
 * beside its text, while an unreadable one comes back as a failed Result.
 */
#include "dravenite/meta/control/errors.h"

#include "base/ascii.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravenite::meta::control {

const base::Error ErrAddressMissing = base::Error::New("addr value is empty");
const base::Error ErrHTTPAddressMissing = base::Error::New("httpAddr value is empty");
const base::Error ErrTCPAddressMissing = base::Error::New("tcpAddr value is empty");
const base::Error ErrLeaseNameMissing = base::Error::New("lease name is empty");
const base::Error ErrLeaseConflict = base::Error::New("another node owns the lease");
const base::Error ErrMaximumRedirectsReached = base::Error::New("too many redirects");
const base::Error ErrNotMetaNode = base::Error::New("not a meta node");
const base::Error ErrEmptyCluster = base::Error::New("cluster is empty");

base::Error NewError(std::string message, int code) {
  return base::Error::From(std::make_shared<Error>(std::move(message), code));
}
base::Error NewFatalError(base::Error context) {
  return base::Error::From(std::make_shared<FatalError>(std::move(context)));
}
base::Error NewTimeoutError(base::Error context) {
  return base::Error::From(std::make_shared<TimeoutError>(std::move(context)));
}

// The cast looks at the outermost record only, so a FatalError held inside a TimeoutError gives
// false.
bool IsFatal(const base::Error& err) { return dynamic_cast<const FatalError*>(err.rep()) != nullptr; }

namespace {

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}


}  // namespace

base::Result<base::Error> ErrorFromResponse(std::string_view body, int status) {
  std::string message;
  if (!IsBlank(body)) {
    // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
    // before any other use.
    auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return base::Fail(base::Error::New("decoding error reply: invalid JSON"));
    if (!j.is_null()) {
      if (!j.is_object())
        return base::Fail(base::Error::New(fmt::format("decoding error reply: expected an object, got a JSON {}", j.type_name())));
      for (const auto& [k, v] : j.items()) {
        if (!base::EqualFoldAscii(k, "error")) continue;
        // Going on past a null lets another spelling of the key supply the text:
        // {"ERROR":null,"error":"x"} gives "x".
        if (v.is_null()) continue;
        if (!v.is_string())
          return base::Fail(base::Error::New(fmt::format("decoding error reply: \"error\" is a JSON {}, not a string", v.type_name())));
        message = v.get<std::string>();
        break;
      }
    }
  }
  // A blank body, a JSON null and an object without the key all get here with an empty text.
  return NewError(std::move(message), status);
}

}  // namespace dravenite::meta::control
