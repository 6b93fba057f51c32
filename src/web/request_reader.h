// Reads one HTTP/1.1 request from a connection's bytes as they arrive, with
// the request's limits: the most header bytes, and the most body bytes, from
// the server's options and, once the header names method and path, from the
// route's own limit.
//
// The parsing itself is Beast's, behind checks of our own that its parser
// lacks. Header bytes are scanned before the parser sees them, for obsolete
// line folding (400) and for a field line longer than the parser can store
// (431). Once the header is complete its framing is checked: a
// Transfer-Encoding must end in "chunked", name it once, and come neither
// with Content-Length nor in an HTTP/1.0 request (400); another coding
// before "chunked" is not supported (501); an HTTP/1.1 request names its
// Host once (400). Chunk lines and the trailer, which wait in the buffer
// until they are whole, are bounded like the header (431). A body longer
// than its limit is 413: known from Content-Length before any of it is
// read, a chunked body as it passes the limit. A request whose target does
// not parse is 400. An exception of the parser fails the request, never the
// caller.
//
// This header keeps Beast out of the files that include it; the parser lives
// in request_reader.cpp.
//
// Thread safety: a reader belongs to one connection, used by the thread that
// serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "web/request.h"
#include "web/server.h"

namespace web {

class RequestReader {
 public:
  enum class State {
    kNeedMore,  // the bytes so far are all used; more are needed
    kHeader,    // the header is complete and a body follows (see LimitBody)
    kDone,      // the whole request is read (see Take)
    kFailed,    // the request cannot be read: answer failure()
  };

  // `options` must outlive the reader.
  explicit RequestReader(const ServerOptions& options);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses `bytes`, the connection's bytes not used yet, and sets `used` to
  // how many of them the request took (the caller drops those; what follows
  // a complete request belongs to the next one). After kHeader: call
  // LimitBody, then Parse again with the bytes left (after "100 Continue"
  // when the client waits for it).
  State Parse(std::string_view bytes, std::size_t& used);

  // After kHeader: the body may be at most the server's most, or the
  // route's limit for the request's method and path when that is less.
  // False (and failure() 413) when its stated length is longer.
  bool LimitBody();
  // Whether the client waits for "100 Continue" before it sends the body:
  // it asks so with "Expect: 100-continue" in an HTTP/1.1 request (an
  // HTTP/1.0 client's expectation is ignored).
  bool expects_continue() const;
  // Whether the body comes in chunks (after the header).
  bool chunked() const;
  // The body's stated length (after the header); none for a chunked body.
  std::optional<std::uint64_t> body_length() const;
  // The memory the body holds so far: what has arrived, with room for a
  // little more (never past its stated length).
  std::size_t body_capacity() const;
  // The memory the header holds in the reader so far (the request line and
  // the fields it has parsed, and a chunked body's trailer once the request
  // is read), counted as their bytes with a little for each line; the
  // bytes that wait in the caller's buffer are not the reader's.
  std::size_t header_bytes() const;
  // Once the whole header has arrived: the memory the Request made of it
  // holds (Head, Take) beside the reader's: its request line and fields
  // again, and its path twice more (as sent and decoded); counted alike.
  std::size_t request_bytes() const;
  // Once the whole header has arrived: the request target's length.
  std::size_t target_bytes() const;
  // Whether the whole header has arrived.
  bool header_done() const;
  // The header's fields named `name`, in order (after kHeader; while the
  // header arrives, those of its field lines taken so far; after a
  // failure, once the whole header was read, else those of its field lines
  // that arrived whole, read plainly).
  Headers fields(std::string_view name) const;
  // The status to answer a failed request with.
  int failure() const;

  // After kHeader: copies the request's header into `req` (every field but
  // `body`, `remote_addr` and `values`); false when the target does not
  // parse (Take fails it later).
  bool Head(Request& req) const;

  // After kDone: moves the request into `req` (every field but
  // `remote_addr` and `values`) and tells whether the connection may stay
  // open after the answer. False (and failure() 400) when the target does
  // not parse. The reader is spent after.
  bool Take(Request& req, bool& keep_alive);

 private:
  struct Parser;
  std::unique_ptr<Parser> p_;
};

}  // namespace web
