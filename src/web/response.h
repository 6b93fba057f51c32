// Responses.
//
// `ResponseWriter` is the HTTP server's own response writer: header fields,
// one status and the body, collected in memory and sent by the server when the
// handler returns. A body that already lives in memory (a static file, say)
// can be handed over whole with WriteShared and is sent from where it is,
// without a copy. Header fields changed after the status was written have no
// effect; a body written without a status sends 200; when no Content-Type is
// set, one is derived from the first bytes of the body (HTML markup gives
// "text/html; charset=utf-8").
//
// `Response` is the router's response object wrapped around it: it counts the
// body bytes written through it, remembers the status and refuses a second
// status with the warning "response already committed". Bytes written straight
// to the underlying writer are not counted.
//
// Thread safety: both belong to the thread serving the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/headers.h"

namespace web {

class Logger;

// The content type of `data` by its first bytes.
std::string_view DetectContentType(std::string_view data);
// "Not Found" for 404 and so on; "" for an unknown status.
std::string_view StatusText(int status);

class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sends the status with the current header fields; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body (sending status 200 first when none was written).
  size_t Write(std::string_view data);
  // Makes `data` the whole body in place of anything written before,
  // without copying it (sending status 200 first when none was written);
  // `owner`, when set, keeps the bytes alive until they are sent. A later
  // Write appends to a copy.
  void WriteShared(std::string_view data, std::shared_ptr<const void> owner);

  bool wrote_header() const { return wrote_header_; }
  int status() const { return status_; }
  // The header fields as sent, Content-Type completed from the body.
  Headers FinalHeader() const;
  std::string_view body() const { return shared_ ? shared_body_ : std::string_view(body_); }
  // The body for sending: the bytes written (moved out) or the shared bytes
  // and their owner.
  bool shared_body() const { return shared_; }
  std::string& mutable_body() { return body_; }
  const std::shared_ptr<const void>& body_owner() const { return owner_; }

 private:
  Headers header_;
  Headers sent_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
  bool shared_ = false;
  std::string_view shared_body_;
  std::shared_ptr<const void> owner_;
};

class Response {
 public:
  Response(ResponseWriter& writer, Logger* logger) : writer_(&writer), logger_(logger) {}

  Headers& Header() { return writer_->Header(); }
  // Writes the status; a second call only warns "response already committed".
  void WriteHeader(int status);
  // Writes body bytes through the router (counted in Size).
  size_t Write(std::string_view data);

  int Status() const { return status_; }
  std::int64_t Size() const { return size_; }
  bool Committed() const { return committed_; }
  ResponseWriter& Writer() { return *writer_; }
  void SetLogger(Logger* logger) { logger_ = logger; }

 private:
  ResponseWriter* writer_;
  Logger* logger_;
  int status_ = 200;
  std::int64_t size_ = 0;
  bool committed_ = false;
};

}  // namespace web
