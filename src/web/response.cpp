/*
 * Builds an HTTP response in memory: a status fixed once, the header fields as they stood at that
 * moment, and a body that is either an owned string or a view of shared bytes. Response sits on
 * top of ResponseWriter, commits the status at the first write and adds up the bytes passing
 * through it. Fields must be set before that write to take effect. FinalHeader completes them with
 * a type that DetectContentType picks from the body.
 */
#include "web/response.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "web/logger.h"

namespace web {

// The views point at string literals, so they stay valid after the call. A code not listed, such
// as 306, gives an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Tries markup, then file signatures, both after leading blanks, and last looks for control bytes.
// Only the first 512 bytes count, and empty data ends as text/plain.
std::string_view DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == '\f')) ++i;
  std::string_view s = d.substr(i);
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml) {
    // Also guards the read of the byte behind the tag below. Input that is just `<html` is
    // therefore plain text.
    if (s.size() <= sig.size()) continue;
    bool match = true;
    for (size_t k = 0; k < sig.size(); ++k) {
      // Only the input is raised, so the table's entries must be in upper case. The cast is needed
      // because toupper is undefined for a negative char.
      if (std::toupper(static_cast<unsigned char>(s[k])) != sig[k]) {
        match = false;
        break;
      }
    }
    char next = s[sig.size()];
    // The next byte must end the tag's name: `<b>` matches, `<bold>` does not.
    if (match && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  if (s.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // Comes after the signatures because PNG's contains 0x1a, which counts as binary here. Escape
  // (0x1b) and bytes from 0x80 up pass, so UTF-8 text stays text.
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;
}

size_t ResponseWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (shared_) {
    // Copies the shared bytes before the owner is released, as the release may free them.
    body_.assign(shared_body_);
    shared_ = false;
    shared_body_ = {};
    owner_.reset();
  }
  body_.append(data);
  return data.size();
}

void ResponseWriter::WriteShared(std::string_view data, std::shared_ptr<const void> owner) {
  if (!wrote_header_) WriteHeader(200);
  // Swapping with an empty string gives the old body's memory back, which clear() need not do.
  std::string().swap(body_);
  shared_ = true;
  shared_body_ = data;
  owner_ = std::move(owner);
}

Headers ResponseWriter::FinalHeader() const {
  Headers h = wrote_header_ ? sent_ : header_;
  // The type is set on the local copy, so sent_ stays as it was and the call can be repeated.
  if (!h.Has("Content-Type") && !body().empty() && status_ != 204 && status_ != 304) {
    h.Set("Content-Type", DetectContentType(body()));
  }
  return h;
}

void Response::WriteHeader(int status) {
  // The first status stays in force; without a logger the second call is dropped silently.
  if (committed_) {
    if (logger_ != nullptr) logger_->Warn("response already committed");
    return;
  }
  status_ = status;
  committed_ = true;
  writer_->WriteHeader(status);
}

size_t Response::Write(std::string_view data) {
  // Nothing but WriteHeader changes status_, so an uncommitted response goes out as 200.
  if (!committed_) WriteHeader(status_);
  size_t n = writer_->Write(data);
  size_ += static_cast<std::int64_t>(n);
  return n;
}

}  // namespace web
