// Error values and results.
//
// Every fallible operation in the console returns its failure as a value:
// operations without a result return `Error` (empty on success), operations
// with a result return `Result<T>` (a std::expected holding T or an Error).
// Exceptions never cross a package boundary; code that calls a library that
// throws catches at that edge and converts with `FromException` or `Capture`.
//
// An Error is a cheap, immutable handle shared by copies. Fixed error values
// (such as "Cluster Not Found") are created once, at static-initialisation
// time, and compared by identity with `==` or, through wrapping layers, with
// `Is`. Two errors created separately are different values even when their
// texts are equal.
//
// Thread safety: an Error may be copied and read from any thread at once.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

class Error;

// What an error value is underneath. Packages that need an error carrying
// extra data (a status code, a table of per-cluster failures) derive from it
// and build the handle with Error::From.
class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  // The whole message, as the user sees it.
  virtual std::string Text() const = 0;
  // The HTTP status this error asks to be answered with, or 0 for none.
  virtual int HttpStatus() const { return 0; }
  // The error this one wraps, if any.
  virtual const Error* Cause() const { return nullptr; }
};

// [[nodiscard]]: a call whose Error is neither checked nor returned draws a
// compiler warning. Where ignoring a failure is right, discard it with
// `(void)` and say why beside it.
class [[nodiscard]] Error {
 public:
  // The empty error: "no failure".
  Error() = default;

  // A new error value with the given text.
  static Error New(std::string text);
  // A new error value that answers HTTP requests with `status`.
  static Error Http(int status, std::string text);
  // `cause` with context: the text is "<context>: <cause text>".
  // Wrapping the empty error yields the empty error.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with the given full text that still unwraps to `cause`.
  static Error WithCause(std::string text, const Error& cause);
  // An error from a custom representation.
  static Error From(std::shared_ptr<const ErrorRep> rep);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole message; empty for the empty error.
  std::string Text() const;
  // The carried HTTP status of this error or the first wrapped one that has
  // one; 0 when none does.
  int HttpStatus() const;
  // The wrapped error, or the empty error.
  Error Unwrap() const;

  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;
  // The first representation in the wrap chain of type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorRep* r = rep_.get(); r != nullptr;) {
      if (auto* t = dynamic_cast<const T*>(r)) return t;
      const Error* c = r->Cause();
      r = c ? c->rep_.get() : nullptr;
    }
    return nullptr;
  }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  const ErrorRep* rep() const { return rep_.get(); }

 private:
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const ErrorRep> rep_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}

// Converts a caught exception into an error value carrying its what() text.
Error FromException(const std::exception& e);
// Converts the exception currently being handled (inside a catch block).
Error FromCurrentException();

// Runs `fn` and turns any exception it throws into an error value. `fn` returns
// either void, Error or a Result<T>; Capture returns the matching Error or
// Result<T>.
template <class F>
auto Capture(F&& fn) -> decltype(auto) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
      return Error();
    } catch (...) {
      return FromCurrentException();
    }
  } else if constexpr (std::is_same_v<R, Error>) {
    try {
      return fn();
    } catch (...) {
      return FromCurrentException();
    }
  } else {
    try {
      return R(fn());
    } catch (...) {
      return R(std::unexpected<Error>(FromCurrentException()));
    }
  }
}

}  // namespace base
