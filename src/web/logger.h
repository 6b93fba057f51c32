// Leveled logger of the web layer.
//
// Writes plain lines (Print) and levelled lines (Error, Warn, Info) to one
// output: a stdio stream or an in-memory buffer. Levelled lines follow a
// template with the placeholders ${level}, ${time_rfc3339}, ${long_file},
// ${short_file}, ${line}, ${prefix} and ${message}; with colour on, level
// names are wrapped in ANSI colour sequences (ERROR red, WARN yellow, INFO
// green, DEBUG blue). Each line is escaped and cut at the log's line bound
// (base/log_text.h), the template's own text counted, and written in one
// write (base/log_write.h).
//
// Thread safety: one request's logger belongs to that request's thread; the
// output stream itself may be shared (each line is one write under the
// output's own lock).
#pragma once

#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace web {

class Logger {
 public:
  enum class Level { kDebug, kInfo, kWarn, kError, kOff };

  explicit Logger(FILE* out = stdout, std::string prefix = "");

  void SetOutput(FILE* out);
  // Sends every later line to `buffer` instead of a stream.
  void SetOutput(std::shared_ptr<std::string> buffer);
  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  void SetHeader(std::string line_template) { template_ = std::move(line_template); }
  void EnableColor(bool on) { color_ = on; }
  void SetLevel(Level level) { level_ = level; }

  // A plain line: the text and a line feed, no template.
  void Print(std::string_view text);
  // Lines written already (escaped, each ending in a line feed), as they
  // are, in one write.
  void WriteLines(std::string_view lines) { Write(lines); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

  void Error(std::string_view message, std::source_location loc = std::source_location::current());
  void Warn(std::string_view message, std::source_location loc = std::source_location::current());
  void Info(std::string_view message, std::source_location loc = std::source_location::current());
  void Log(Level level, std::string_view message, const std::source_location& loc);

  // The levelled line as it would be written (for tests).
  std::string Format(Level level, std::string_view message, const std::source_location& loc) const;

 private:
  void Write(std::string_view data);

  FILE* out_;
  std::shared_ptr<std::string> buffer_;
  std::string prefix_;
  std::string template_ = "${time_rfc3339} ${level} ${short_file}:${line} ${message}\n";
  bool color_ = false;
  Level level_ = Level::kDebug;
};

}  // namespace web
