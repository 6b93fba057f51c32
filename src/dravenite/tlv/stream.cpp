/*
 * Turns a source's short reads into one exact read.
 */
#include "dravenite/tlv/stream.h"

namespace dravenite::tlv {

base::Error ReadFull(Reader& r, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    base::Result<std::size_t> k = r.Read(buf + got, n - got);
    if (!k) {
      if (k.error() == ErrEOF && got > 0) return ErrUnexpectedEOF;
      return k.error();
    }
    // A zero count would loop forever and one above the request would run past the buffer, so both
    // end the read.
    if (*k == 0 || *k > n - got) return base::Error::New("tlv: reader returned an invalid count");
    got += *k;
  }
  return {};
}

}  // namespace dravenite::tlv
