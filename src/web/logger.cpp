/*
 * Builds log lines from a template and writes them to a shared buffer when one is set, else to a
 * FILE. Error, Warn and Info go through Log, which drops what is below the level and hands the
 * rest to Format and then Write. Print uses neither level nor template and goes to Write with its
 * own escaping. Write adds no escaping to what it appends to the buffer, so callers must have done
 * it before.
 */
#include "web/logger.h"

#include <chrono>
#include <ctime>

#include "base/log_text.h"
#include "base/log_write.h"

namespace web {

Logger::Logger(FILE* out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

// The buffer has to be dropped for out to take effect, since Write prefers a buffer to the FILE.
void Logger::SetOutput(FILE* out) {
  out_ = out;
  buffer_.reset();
}

// out_ is kept, so passing a null buffer sends later lines to it again.
void Logger::SetOutput(std::shared_ptr<std::string> buffer) { buffer_ = std::move(buffer); }

void Logger::Write(std::string_view data) {
  if (buffer_) {
    buffer_->append(data);
    return;
  }
  // One write per line straight to the descriptor, under the lock of its
  // output alone (base/log_write.h).
  base::WriteLogLines(out_, data);
}

void Logger::Print(std::string_view text) {
  // The request lines colour their status: the escape character is kept
  // (what a request sent comes escaped already: reverb::path and the like).
  std::string line;
  base::AppendEscaped(line, text, base::GetLogBounds().line_bytes, "\x1b");
  // Added after the escaping and cutting, so that even a text cut at the bound ends its line.
  line += '\n';
  Write(line);
}

namespace {
std::string_view LevelName(Logger::Level l) {
  switch (l) {
    case Logger::Level::kDebug: return "DEBUG";
    case Logger::Level::kInfo: return "INFO";
    case Logger::Level::kWarn: return "WARN";
    case Logger::Level::kError: return "ERROR";
    default: return "-";
  }
}
std::string_view LevelColor(Logger::Level l) {
  switch (l) {
    case Logger::Level::kDebug: return "34";
    case Logger::Level::kInfo: return "32";
    case Logger::Level::kWarn: return "33";
    case Logger::Level::kError: return "31";
    default: return "0";
  }
}

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out(buf);
  if (off == 0) return out + "Z";
  // The sign is split off first so that the division and remainder work on a positive number:
  // -12600 seconds gives "-", 3 and 30, written "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}
}  // namespace

// Copies the template up to each "${", puts the key's value in its place and goes on after the
// "}". Values are not scanned again, so a "${" within a message stays plain text.
std::string Logger::Format(Level level, std::string_view message,
                           const std::source_location& loc) const {
  std::string out;
  std::string_view t = template_;
  while (!t.empty()) {
    size_t p = t.find("${");
    if (p == std::string_view::npos) {
      out += t;
      break;
    }
    out += t.substr(0, p);
    size_t e = t.find('}', p);
    // A "${" that is never closed ends the scan, and the rest is copied as it stands.
    if (e == std::string_view::npos) {
      out += t.substr(p);
      break;
    }
    std::string_view key = t.substr(p + 2, e - p - 2);
    t = t.substr(e + 1);
    if (key == "level") {
      if (color_) {
        out += fmt::format("\x1b[{}m{}\x1b[0m", LevelColor(level), LevelName(level));
      } else {
        out += LevelName(level);
      }
    } else if (key == "time_rfc3339") {
      out += Rfc3339Now();
    } else if (key == "long_file") {
      out += loc.file_name();
    } else if (key == "short_file") {
      std::string_view f = loc.file_name();
      size_t slash = f.rfind('/');
      out += slash == std::string_view::npos ? f : f.substr(slash + 1);
    } else if (key == "line") {
      out += std::to_string(loc.line());
    } else if (key == "prefix") {
      out += prefix_;
    } else if (key == "message") {
      // The message gets what the text before it has left of the bound: with a bound of 1000 and
      // 80 bytes in out, 920. The comparison keeps the unsigned subtraction from wrapping when
      // nothing is left.
      const std::size_t most = base::GetLogBounds().line_bytes;
      base::AppendEscaped(out, message, most > out.size() ? most - out.size() : 0);
    } else {
      // An unknown key is written back as it stood, so a mistyped one shows in the log.
      out += "${";
      out += key;
      out += "}";
    }
  }
  return out;
}

void Logger::Log(Level level, std::string_view message, const std::source_location& loc) {
  // Tested before Format, so a dropped line costs no formatting.
  if (level < level_) return;
  Write(Format(level, message, loc));
}

// loc is handed on as received, so the file and line logged are those given to this call and not
// this wrapper's own.
void Logger::Error(std::string_view message, std::source_location loc) {
  Log(Level::kError, message, loc);
}
void Logger::Warn(std::string_view message, std::source_location loc) {
  Log(Level::kWarn, message, loc);
}
void Logger::Info(std::string_view message, std::source_location loc) {
  Log(Level::kInfo, message, loc);
}

}  // namespace web
