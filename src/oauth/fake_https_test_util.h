// Tests' own HTTPS server on loopback, with a certificate authority made
// for the test: an OAuth provider (or any peer) the sign-in code must reach
// over verified TLS.
//
// The CA certificate is written to a temporary PEM file (ca_file()); the
// server's certificate is issued by that CA for the IP address 127.0.0.1.
// One connection is served at a time; every request is recorded.
//
// Thread safety: the server thread and the test thread may use it at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "web/url.h"

namespace oauth::testing {

// One parsed request as handlers and tests see it; raw_query excludes the question mark, and query
// holds the same text parsed.
struct FakeRequest {
  std::string method, path, raw_query, body;
  std::map<std::string, std::string> headers;  // names in lower case
  web::Values query;
  web::Values form;  // the body, when it is a form
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// A key pair and a certificate; the CA signs itself.
struct Identity {
  // The object owns both pointers and frees them on destruction, so it is passed by reference, not
  // copied. Null is accepted by both free functions, which covers a half-made identity.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Adds one extension given in OpenSSL's text syntax. The context names issuer and subject because
// "hash" is computed from the subject's key and "keyid" is taken from the issuer's certificate.
inline bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A new identity named `cn`, signed by `ca` (itself when null).
inline bool MakeIdentity(Identity& out, const char* cn, const Identity* ca) {
  // Serial numbers count up across the process, so certificates from one issuer do not share a
  // number.
  static std::atomic<long> serial{1};
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (out.key == nullptr || out.cert == nullptr) return false;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Validity starts an hour in the past, which tolerates small clock differences, and ends a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without a CA the certificate is its own issuer. Its subject name must already be set, since it
  // is copied as the issuer name next.
  X509* issuer = ca != nullptr ? ca->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer));
  bool ok = true;
  if (ca == nullptr) {
    ok = AddExt(out.cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(out.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(out.cert, issuer, NID_subject_key_identifier, "hash");
  } else {
    // Verifying clients match an IP address against the subject alternative name, so the common
    // name alone would not do. The authority key identifier needs the CA's subject key identifier,
    // hence the CA is made first.
    ok = AddExt(out.cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(out.cert, issuer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(out.cert, issuer, NID_ext_key_usage, "serverAuth") &&
         AddExt(out.cert, issuer, NID_subject_alt_name, "IP:127.0.0.1") &&
         AddExt(out.cert, issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // positive result is the signature's length.
  return ok && X509_sign(out.cert, ca != nullptr ? ca->key : out.key, EVP_sha256()) > 0;
}

class FakeHTTPS {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Each failing step returns early with port_ still 0, which is what ok() reports. The thread
  // starts last, when the members it uses are ready.
  FakeHTTPS() {
    if (!MakeIdentity(ca_, "kq test CA", nullptr) || !MakeIdentity(server_, "127.0.0.1", &ca_)) return;
    std::random_device rd;
    // A random number in the name keeps test processes running at once from overwriting each
    // other's CA file.
    ca_file_ = (std::filesystem::temp_directory_path() / ("kq-test-ca-" + std::to_string(rd()) + ".pem")).string();
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
      PEM_write_X509(f, ca_.cert);
      std::fclose(f);
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, server_.cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, server_.key) != 1)
      return;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the system picks a free one; getsockname then writes the
    // chosen port back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeHTTPS() {
    // The order matters: the flag is set before shutdown wakes the blocked accept, so the loop
    // sees it and ends. The descriptor is closed and the context freed only after the join, when
    // the thread no longer uses them.
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
    if (!ca_file_.empty()) std::filesystem::remove(ca_file_);
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }

  // The handler of one path; other paths answer 404.
  void On(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[path] = std::move(h);
  }
  // Returns copies in order of arrival, so the caller can examine them while the server thread
  // records more.
  std::vector<FakeRequest> seen(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<FakeRequest> out;
    for (const auto& r : seen_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  void Loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      // A client that stalls gives up its turn after five seconds per blocked read or write;
      // otherwise it would hold up every later connection and the destructor's join.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A failed handshake, such as a client that rejects the certificate, skips Serve and leaves
      // no recorded request.
      if (SSL_accept(ssl) == 1) Serve(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
      // OpenSSL's error queue belongs to the thread, so errors of this connection are dropped
      // before the next one.
      ERR_clear_error();
    }
  }

  // Reads one request, records it, runs its handler and writes one reply. A connection that ends
  // or times out before the request is complete gets no reply and is not recorded.
  void Serve(SSL* ssl) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const std::string lower = base::ToLowerAscii(in.substr(0, head_end));
          const auto cl = lower.find("\r\ncontent-length:");
          // 17 is the length of the searched text, including its CR LF. Without this header the
          // body counts as empty.
          if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 17));
        }
      }
      // The 4 is the blank line's CR LF CR LF: with the headers ending at 100 and a body of 20,
      // reading stops once 124 bytes are in.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    FakeRequest req;
    const std::string head = in.substr(0, head_end);
    req.body = in.substr(head_end + 4, want);
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // "GET /cb?code=1 HTTP/1.1" splits at its first and last blank into the target "/cb?code=1",
    // then into the path "/cb" and the raw query "code=1".
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) req.raw_query = target.substr(target.find('?') + 1);
    if (auto q = web::ParseQuery(req.raw_query)) req.query = *q;
    // pos rests on the CR LF before each header line, so the line starts at pos + 2. A request
    // without headers skips the loop.
    std::size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A repeated header keeps its last value.
        req.headers[base::ToLowerAscii(h.substr(0, colon))] = v;
      }
      pos = next;
    }
    // The lookup creates an empty "content-type" entry when the client sent none, so the recorded
    // headers contain that key either way.
    if (req.headers["content-type"].starts_with("application/x-www-form-urlencoded")) {
      if (auto f = web::ParseQuery(req.body)) req.form = *f;
    }
    // The handler is copied under the lock but called after its release, so it may itself call On
    // or seen without a deadlock. The request is recorded first, so a client holding the reply can
    // already find it in seen.
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(req);
      if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
    }
    FakeReply reply = h ? h(req) : FakeReply{404, "text/plain", "not found"};
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  Identity ca_, server_;
  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it without the mutex while the server thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards handlers_ and seen_, which the test and server threads share.
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<FakeRequest> seen_;
};

}  // namespace oauth::testing
