// Writes a finished log line (or a few, already escaped) to a descriptor:
// in one write, retried only for what a signal or a full pipe left
// unwritten, under a lock that every writer to the same file, pipe or
// terminal shares, so that lines of concurrent writers never run into one
// another. The lock is held for that write alone; lines are short
// (log_text.h), so a reader that keeps up holds no writer up for longer
// than a write takes. Writers to different outputs (standard output and
// standard error going to different places) do not wait for each other,
// so a reader that stops taking one output holds up only the lines
// written there.
//
// Thread safety: any thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace base {

// Writes `lines` to the descriptor `fd`; what cannot be written (a closed
// descriptor) is dropped.
void WriteLogLines(int fd, std::string_view lines);
// The same for the descriptor of `out` (stdout, stderr); a stream without
// one is written and flushed through stdio.
void WriteLogLines(FILE* out, std::string_view lines);

}  // namespace base
