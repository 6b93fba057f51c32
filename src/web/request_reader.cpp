// The only translation unit that includes Beast's HTTP parser.
#include "web/request_reader.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/headers.h"
#include "web/url.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Maps a parse failure to the status it is answered with.
int StatusOf(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Splits a comma-separated header list into its trimmed, non-empty items.
void SplitList(std::string_view v, std::vector<std::string_view>& out) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// The field lines among `bytes`, the part of a refused header that the
// parser had not taken, read plainly: each line that arrived complete, up to
// the blank line that ends the header; the first line is the request line
// when `request_line`. Lines without a colon and continuation lines are
// passed over.
Headers RawFields(std::string_view bytes, bool request_line) {
  Headers out;
  bool first = request_line;
  for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.Add(line.substr(0, colon), value);
  }
  return out;
}

// A body read into a string that grows as its bytes arrive, never past its
// stated length: the memory a request holds follows what the client has
// sent, not what its header announces (the body room counts it so).
struct GrowingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length && *length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      if (length) length_ = static_cast<std::size_t>(*length);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      const std::size_t need = body_.size() + n;
      if (need > body_.capacity()) {
        // Doubling keeps the copies few; a stated length is the end.
        std::size_t grow = std::max({need, 2 * body_.capacity(), kFirst});
        if (length_) grow = std::min(grow, std::max(need, *length_));
        // Into a fresh string: reserve on a full one would round up to
        // twice its size, past the stated length.
        std::string grown;
        grown.reserve(grow);
        grown.append(body_);
        body_.swap(grown);
      }
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    static constexpr std::size_t kFirst = 4096;
    value_type& body_;
    std::optional<std::size_t> length_;
  };
};

}  // namespace

struct RequestReader::Parser {
  explicit Parser(const ServerOptions& opt) : opt(opt), max_header(opt.max_header_bytes) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opt.max_body_bytes);
  }

  State Parse(std::string_view bytes, std::size_t& used) {
    used = 0;
    for (;;) {
      std::string_view rest = bytes.substr(used);
      if (!header_done) {
        if (int status = Scan(rest)) return FailHeader(rest, status);
      }
      if (rest.empty()) return State::kNeedMore;
      error_code ec;
      std::size_t took = 0;
      try {
        took = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
      } catch (const std::length_error&) {
        // A field (of the trailer, too) longer than the parser can store.
        return FailHeader(rest, 431);
      } catch (const std::exception&) {
        return FailHeader(rest, 400);
      }
      used += took;
      if (!header_done) {
        scanned -= std::min(scanned, took);
        header_taken += took;
        const std::string_view taken = rest.substr(0, took);
        header_held += took + kFieldCost * static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n'));
      }
      if (ec == http::error::need_more) {
        if (header_done && rest.size() - took >= max_header) return Fail(431);
        return State::kNeedMore;
      }
      if (ec) return FailHeader(rest.substr(took), StatusOf(ec));
      if (!header_done && parser.is_header_done()) {
        header_done = true;
        header_fields = FieldCount();
        if (int status = CheckFraming()) return Fail(status);
        if (int status = CheckHost()) return Fail(status);
        if (!parser.is_done()) return State::kHeader;
      }
      if (parser.is_done()) return State::kDone;
      if (took == 0) return State::kNeedMore;
    }
  }

  State Fail(int status) {
    failure = status;
    return State::kFailed;
  }

  // Fail, for a failure that may come before the header is read whole (a
  // field the parser refuses, a header too long for it) or as it ends (a
  // stated length past the parser's limit): the fields it has stored so far
  // (it takes the request line and each whole field as they arrive) and,
  // while the header is not whole, those among `rest`, the bytes it has not
  // taken, stay readable, so that the refusal, too, can be answered in the
  // request's form (fields).
  State FailHeader(std::string_view rest, int status) {
    if (!header_done) {
      header_fields = FieldCount();
      if (!parser.is_header_done()) raw_fields = RawFields(rest, header_taken == 0);
    }
    return Fail(status);
  }

  std::size_t FieldCount() const {
    const auto& m = parser.get();
    return static_cast<std::size_t>(std::distance(m.begin(), m.end()));
  }

  // Scans the header bytes of `rest` (what the parser has not taken yet)
  // not scanned before, up to the header's end.
  int Scan(std::string_view rest) {
    for (std::size_t n = rest.size(); scanned < n && !scan_done; ++scanned) {
      char c = rest[scanned];
      if (c == '\n') {
        bool blank = line == 0 || (line == 1 && prev_cr);
        if (blank && !first_line) scan_done = true;
        if (!blank) first_line = false;
        line = 0;
        prev_cr = false;
        continue;
      }
      // A field line that starts with white space continues the one before.
      if (line == 0 && !first_line && (c == ' ' || c == '\t')) return 400;
      prev_cr = c == '\r';
      if (++line > kMaxFieldLine && !first_line) return 431;
    }
    return 0;
  }

  // An HTTP/1.1 request names its host once.
  int CheckHost() {
    const auto& m = parser.get();
    if (m.version() < 11) return 0;
    int hosts = 0;
    for (const auto& f : m) {
      if (f.name() == http::field::host) hosts++;
    }
    return hosts == 1 ? 0 : 400;
  }

  int CheckFraming() {
    const auto& m = parser.get();
    std::vector<std::string_view> codings;
    bool chunked = false;
    for (const auto& f : m) {
      if (f.name() == http::field::transfer_encoding) {
        chunked = true;
        SplitList(View(f.value()), codings);
      }
    }
    if (!chunked) return 0;
    if (m.version() < 11 || m.find(http::field::content_length) != m.end()) return 400;
    if (codings.empty() || !EqualFold(codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); i++) {
      if (EqualFold(codings[i], "chunked")) return 400;
    }
    return codings.size() > 1 ? 501 : 0;
  }

  // The memory of the header's fields and, once the request is read, of a
  // chunked body's trailer: their bytes, with kFieldCost for each line.
  std::size_t HeaderBytes() const {
    std::size_t bytes = header_held;
    if (!header_done || !parser.is_done() || !parser.chunked()) return bytes;
    const auto& m = parser.get();
    auto it = m.begin();
    for (std::size_t n = header_fields; n > 0 && it != m.end(); --n) ++it;
    for (; it != m.end(); ++it) bytes += it->name_string().size() + it->value().size() + 4 + kFieldCost;
    return bytes;
  }

  // The longest field line the parser can store (its lengths are 16 bits).
  static constexpr std::size_t kMaxFieldLine = 65535 - 4;
  // What the parser keeps for each field beside its name and value: its
  // element's links and lengths, and the allocator's own header.
  static constexpr std::size_t kFieldCost = 64;

  const ServerOptions& opt;
  std::size_t max_header;
  http::request_parser<GrowingBody> parser;
  std::size_t scanned = 0;  // bytes of the untaken header bytes already scanned
  std::size_t line = 0;     // bytes of the current header line so far
  bool prev_cr = false;
  bool first_line = true;
  bool scan_done = false;
  bool header_done = false;
  std::size_t header_fields = 0;  // fields of the header (the trailer's follow them)
  std::size_t header_taken = 0;   // header bytes the parser has taken
  std::size_t header_held = 0;    // the memory they take in the parser (see HeaderBytes)
  Headers raw_fields;             // read plainly from a header refused before it was parsed
  int failure = 0;
};

RequestReader::RequestReader(const ServerOptions& options) : p_(std::make_unique<Parser>(options)) {}
RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Parse(std::string_view bytes, std::size_t& used) { return p_->Parse(bytes, used); }

bool RequestReader::LimitBody() {
  const auto& m = p_->parser.get();
  std::size_t limit = p_->opt.max_body_bytes;
  if (p_->opt.body_limit) {
    auto parsed = ParseTarget(View(m.target()));
    if (parsed) limit = std::min(limit, p_->opt.body_limit(View(m.method_string()), parsed->raw_path));
  }
  auto length = p_->parser.content_length();
  if (length && *length > limit) {
    p_->failure = 413;
    return false;
  }
  p_->parser.body_limit(limit);
  p_->parser.eager(true);
  return true;
}

bool RequestReader::expects_continue() const {
  // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
  const auto& m = p_->parser.get();
  return m.version() >= 11 && EqualFold(View(m[http::field::expect]), "100-continue");
}

bool RequestReader::chunked() const { return p_->parser.chunked(); }
std::optional<std::uint64_t> RequestReader::body_length() const {
  if (p_->parser.chunked()) return std::nullopt;
  auto length = p_->parser.content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}
std::size_t RequestReader::body_capacity() const { return p_->parser.get().body().capacity(); }
std::size_t RequestReader::header_bytes() const { return p_->HeaderBytes(); }
std::size_t RequestReader::request_bytes() const {
  if (!p_->header_done) return 0;
  // The header as the reader counts it (the trailer's fields are not the
  // request's: header_held leaves them out), and the raw and decoded path.
  return p_->header_held + 2 * target_bytes();
}
std::size_t RequestReader::target_bytes() const {
  return p_->header_done ? p_->parser.get().target().size() : 0;
}
bool RequestReader::header_done() const { return p_->header_done; }
int RequestReader::failure() const { return p_->failure; }
Headers RequestReader::fields(std::string_view name) const {
  Headers out;
  const auto& m = p_->parser.get();
  // While the header arrives, the fields the parser has taken so far (each
  // whole field line as it arrives).
  std::size_t n = p_->header_done || p_->failure != 0 ? p_->header_fields : p_->FieldCount();
  for (auto it = m.begin(); n > 0; ++it, --n) {
    if (EqualFold(View(it->name_string()), name)) out.Add(View(it->name_string()), View(it->value()));
  }
  for (const auto& [field, value] : p_->raw_fields.fields()) {
    if (EqualFold(field, name)) out.Add(field, value);
  }
  return out;
}

bool RequestReader::Head(Request& req) const {
  const auto& m = p_->parser.get();
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  auto target = ParseTarget(req.target);
  if (!target) return false;
  req.path = std::move(target->path);
  req.raw_path = std::move(target->raw_path);
  req.raw_query = std::move(target->raw_query);
  req.version = static_cast<int>(m.version());
  std::size_t fields = p_->header_fields;
  for (auto it = m.begin(); fields > 0; ++it, --fields) req.header.Add(it->name_string(), it->value());
  req.host = std::string(req.header.Get("Host"));
  return true;
}

bool RequestReader::Take(Request& req, bool& keep_alive) {
  auto& m = p_->parser.get();
  if (!Head(req)) {
    p_->failure = 400;
    return false;
  }
  req.body = std::move(m.body());
  keep_alive = m.keep_alive();
  return true;
}

}  // namespace web
