// Streamed bodies: the source of an upload and the destination of a download
// as seen by the HTTP layer. Anything in the byte stream of a transfer (the
// progress counter, the speed limiter, a file) implements one of these
// without knowing about HTTP.
#pragma once

#include <cstddef>

#include "base/status.h"
#include "base/writer.h"

namespace ostrel {

// A pull source of bytes (Go's io.Reader, one call at a time).
//
// Read fills up to n bytes of buf and sets *got to the count. *got == 0 with
// an OK status is the end of the stream; a non-OK status aborts the transfer
// and its text becomes the transfer's error. A reader may return fewer bytes
// than asked (a rate limiter does) but should not return 0 before the end.
// Not required to be thread-safe: one transfer reads it from one thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Status Read(char* buf, size_t n, size_t* got) = 0;
};

// A push destination of bytes: any Writer. Write must take all of the data
// or fail; a failure aborts the transfer and its text becomes the transfer's
// error.
using BodySink = Writer;

}  // namespace ostrel
