// Text as log lines carry it: each line the loggers write stays one line,
// whatever the text in it holds (a request's path or header, a form value,
// an error's text that quotes one), so that no request can write a line of
// its own into the log; and each line stays short, whatever it quotes: a
// value is shown up to LogBounds::value_bytes and a whole line up to
// LogBounds::line_bytes, escapes counted, and what is cut off is told as
// "...[N bytes left out]". base::Logger and web::Logger pass every message
// through AppendEscaped with the line's bound; a line that quotes what a
// client or a peer sent quotes it through LogValue, so that the rest of the
// line still shows.
//
// Escaping and cutting read no more of a text than they show, so neither
// the time nor the memory a line takes grows with what it quotes.
//
// Thread safety: SetLogBounds once at start-up, before the server serves
// (cmd::runServer); everything else is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// What one log line may hold.
struct LogBounds {
  // One value a client or a peer sent, as a line quotes it (a request's
  // method, path or client address, a field's or header's value): its
  // escaped form, the cut mark included.
  std::size_t value_bytes = 2048;
  // One whole line, escapes and the cut mark counted, its line feed not.
  std::size_t line_bytes = 8192;
};

// The least each bound may be: room for the cut mark and a little text.
inline constexpr std::size_t kMinLogValueBytes = 64;
inline constexpr std::size_t kMinLogLineBytes = 256;
// The most a cut mark ("...[N bytes left out]") takes.
inline constexpr std::size_t kLogCutMarkBytes = 40;

// Sets the bounds every logger holds its lines to (each raised to its least).
void SetLogBounds(LogBounds bounds);
LogBounds GetLogBounds();

// Appends to `out` the escaped form of `s`: its bytes below 0x20 and 0x7f
// written as \n, \t, \r or \xNN, except the bytes listed in `keep`; bytes
// that are not part of UTF-8 as \xNN, and the line breaks U+0085, U+2028
// and U+2029 as \u0085, \u2028 and \u2029; other UTF-8 text as it is. At
// most `room` bytes are appended: a form that does not fit is cut after a
// whole character (never inside an escape or a UTF-8 sequence) and followed
// by "...[N bytes left out]", N the bytes of `s` not shown, all within
// `room` (a room smaller than kLogCutMarkBytes gets the mark alone).
void AppendEscaped(std::string& out, std::string_view s, std::size_t room, std::string_view keep = {});

// The whole escaped form of `s` (as AppendEscaped, without a bound).
std::string EscapeControl(std::string_view s, std::string_view keep = {});

// `s` as a log line quotes a value a client or a peer sent: escaped, at
// most GetLogBounds().value_bytes (or `room`) bytes.
std::string LogValue(std::string_view s);
std::string LogValue(std::string_view s, std::size_t room);

// `s` cut as a log line cuts a value, without escaping it (for a value
// that is shown escaped elsewhere, as JSON): whole when it fits in `room`
// bytes, else its first whole characters (no UTF-8 sequence split)
// followed by "...[N bytes left out]", all within `room` (at least
// kLogCutMarkBytes).
std::string CutText(std::string_view s, std::size_t room);

// `s` cut as AppendEscaped cuts it, for a text that is shown escaped the
// way of JSON or HTML text (an error text a client reads): whole when its
// shown form fits in `room` bytes, else its first whole characters followed
// by "...[N bytes left out]", the shown form of all within `room` (at least
// kLogCutMarkBytes). Each byte that either way escapes or replaces (a
// control character, one of \ " ' < > & = `, a byte that is no UTF-8)
// counts as six bytes, the longest of those forms ("\u003c", "&quot;").
std::string CutShown(std::string_view s, std::size_t room);

}  // namespace base
