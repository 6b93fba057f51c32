/*
 * Builds each log line completely before handing it to a sink; for a stream logger the sink is a
 * closure over the FILE*. Print formats without the lock and holds it only for the sink call.
 * Fatal goes through Print before it exits.
 */
#include "base/logger.h"

#include <ctime>
#include <cstdlib>

#include "base/log_text.h"
#include "base/log_write.h"

namespace base {

Logger::Logger(FILE* out, std::string prefix, bool date_time)
    : sink_([out](std::string_view line) { WriteLogLines(out, line); }),
      prefix_(std::move(prefix)),
      date_time_(date_time) {}

Logger::Logger(Sink sink, std::string prefix, bool date_time)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), date_time_(date_time) {}

std::string Logger::FormatLine(std::string_view message) const {
  std::string line = prefix_;
  if (date_time_) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    line += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // One line, whatever the message holds (a line feed that ends it is the
  // line's own), and a short one, whatever it quotes.
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::size_t most = GetLogBounds().line_bytes;
  // When prefix and date alone reach the bound, the unsigned subtraction would wrap to a huge
  // budget, so the message gets 0 instead.
  AppendEscaped(line, message, most > line.size() ? most - line.size() : 0);
  line += '\n';
  return line;
}

void Logger::Print(std::string_view message) {
  std::string line = FormatLine(message);
  // The mutex is not recursive: a sink that prints to its own logger would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

Logger& Std() {
  // Never deleted, so destructors run by std::exit can still log.
  static Logger* logger = new Logger(stderr, "");
  return *logger;
}

}  // namespace base
