// Line logger.
//
// Writes each message as one line: the prefix exactly as given (no blank is
// added after it), the local date "YYYY/MM/DD", a blank, the local time
// "HH:MM:SS", a blank and the message, with a line feed appended when the
// message does not already end in one. Without the date/time flag only the
// prefix and the message are written. The message is escaped and the line
// cut at the log's line bound (base/log_text.h), so it stays one short line
// whatever it quotes.
//
// Thread safety: a Logger may be used from any thread at once; each line is
// written whole under the logger's own lock (to a stream: in one write,
// base/log_write.h).
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

class Logger {
 public:
  // Receives each finished line; the default writes it to a stdio stream.
  using Sink = std::function<void(std::string_view line)>;

  Logger(FILE* out, std::string prefix, bool date_time = true);
  Logger(Sink sink, std::string prefix, bool date_time = true);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view message);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // Joins the operands with one blank each (an operand that begins with a
  // blank therefore yields two) and writes the line.
  template <class... Args>
  void Println(const Args&... args) {
    std::string line;
    bool first = true;
    ((line += (first ? "" : " "), line += fmt::format("{}", args), first = false), ...);
    Print(line);
  }

  // Writes the message and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string& prefix() const { return prefix_; }

  // Formats one line exactly as Print would write it (used by tests and by
  // callers that collect lines elsewhere).
  std::string FormatLine(std::string_view message) const;

 private:
  Sink sink_;
  std::string prefix_;
  bool date_time_;
  std::mutex mu_;
};

// The standard line logger: no prefix, standard error.
Logger& Std();

}  // namespace base
