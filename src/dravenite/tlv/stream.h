// Byte streams for the framing functions: a source that hands out bytes as
// they arrive and a sink that takes them all, with the end-of-stream errors
// and the "fill this buffer" helper the readers share.
//
// Thread safety: a Reader or Writer is used by one thread at a time unless
// the implementation says otherwise; the free functions keep no state.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace dravenite::tlv {

// The stream ended where it may end: no byte of the item had been read.
inline const base::Error ErrEOF = base::Error::New("EOF");
// The stream ended in the middle of an item.
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

// A byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `n` (> 0) bytes into `buf` and returns how many were read,
  // at least one; returns ErrEOF (compared by identity) once the stream has
  // ended, or the stream's own error.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual base::Error Write(std::string_view bytes) = 0;
};

// Reads exactly `n` bytes into `buf`. A stream that ends before the first
// byte gives ErrEOF, one that ends later ErrUnexpectedEOF; other errors are
// returned unchanged.
base::Error ReadFull(Reader& r, char* buf, std::size_t n);

}  // namespace dravenite::tlv
