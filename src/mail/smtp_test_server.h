// Test helper: a real SMTP server on loopback (python3 -m aiosmtpd with the
// storing handler of testdata/smtp_store.py), started on a free port and
// ended when the object goes away, plus a self-signed certificate for its
// TLS modes. The mail package's tests and the end-to-end tests include it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/loopback.h"
#include "base/wait_test_util.h"

extern char** environ;

namespace mail::testing {



inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kq-mail-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  return dir ? std::string(dir) : std::string();
}

inline std::string Python() {
  // The Debian interpreter carries python3-aiosmtpd; a python3 earlier on
  // PATH (a version manager's) may not.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// A self-signed certificate for "localhost" and 127.0.0.1, made once.
struct Certificate {
  std::string cert, key;
};
inline const Certificate& TestCertificate() {
  static const Certificate c = [] {
    std::string dir = MakeTempDir();
    Certificate c{dir + "/cert.pem", dir + "/key.pem"};
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        c.key + " -out " + c.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) c = Certificate{};
    return c;
  }();
  return c;
}

// One message as the server stored it.
struct Stored {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  bool tls = false;
  std::string user;  // empty: no login
  std::string content;

  // The value of a header of the message ("" when absent).
  std::string Header(const std::string& name) const {
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == ':') {
        std::string v = line.substr(name.size() + 1);
        return v.empty() || v[0] != ' ' ? v : v.substr(1);
      }
    }
    return "";
  }

  // The body, quoted-printable decoded, with LF line ends.
  std::string Body() const {
    size_t start = content.find("\r\n\r\n");
    std::string qp = start == std::string::npos ? "" : content.substr(start + 4);
    std::string out;
    for (size_t i = 0; i < qp.size(); ++i) {
      if (qp[i] == '=' && i + 2 < qp.size() && qp[i + 1] == '\r' && qp[i + 2] == '\n') {
        i += 2;
      } else if (qp[i] == '=' && i + 2 < qp.size()) {
        out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else if (qp[i] == '\r' && i + 1 < qp.size() && qp[i + 1] == '\n') {
        // CRLF -> LF
      } else {
        out += qp[i];
      }
    }
    return out;
  }
};

class SmtpServer {
 public:
  struct Options {
    bool starttls = false;  // offer (and require) STARTTLS
    bool smtps = false;     // TLS from the first byte
    std::string credentials;  // "user:password" accepted by AUTH; empty: none
  };

  // Starts the server; check ok() and error().
  explicit SmtpServer(Options o) {
    dir_ = MakeTempDir();
    std::vector<std::string> options;
    if (o.starttls || o.smtps) {
      const Certificate& c = TestCertificate();
      if (c.cert.empty()) {
        error_ = "cannot make a test certificate with openssl";
        return;
      }
      options = {o.smtps ? "--smtpscert" : "--tlscert", c.cert, o.smtps ? "--smtpskey" : "--tlskey", c.key};
    }
    options.push_back(dir_ + "/messages");
    if (!o.credentials.empty()) options.push_back(o.credentials);

    // The port was free a moment ago; should another process take it before
    // the server binds it, the server exits at once and gets another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Spawn(options)) return;
      if (error_.find("already in use") == std::string::npos) return;
    }
  }

  ~SmtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // The messages stored so far, in arrival order.
  std::vector<Stored> Messages() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/messages", ec)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Stored> out;
    for (const auto& f : files) {
      auto j = nlohmann::json::parse(ReadFile(f.string()));
      Stored s;
      s.mail_from = j.at("mail_from").get<std::string>();
      s.rcpt_tos = j.at("rcpt_tos").get<std::vector<std::string>>();
      s.tls = j.at("tls").get<bool>();
      if (!j.at("user").is_null()) s.user = j.at("user").get<std::string>();
      s.content = j.at("content").get<std::string>();
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  // Starts one server on a fresh port and waits until it listens (true) or
  // exits (false, error_ set).
  bool Spawn(const std::vector<std::string>& options) {
    port_ = base::FreeLoopbackPort();
    std::vector<std::string> args = {Python(), "-m", "aiosmtpd", "-n", "-l",
                                     "127.0.0.1:" + std::to_string(port_), "-c",
                                     "smtp_store.StoreHandler"};
    args.insert(args.end(), options.begin(), options.end());

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("PYTHONPATH=" + std::string(KQ_SOURCE_ROOT) + "/src/mail/testdata");

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/server.log";
    ::unlink(log.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start " + args[0];
      return false;
    }
    bool exited = false;
    bool listening = base::testing::Eventually([&] {
      int status = 0;
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return exited || base::LoopbackAccepts(port_);
    });
    if (exited) {
      pid_ = -1;
      error_ = "SMTP server exited: " + ReadFile(log);
      return false;
    }
    if (!listening) {
      error_ = "SMTP server did not listen: " + ReadFile(log);
      return false;
    }
    error_.clear();
    return true;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace mail::testing
