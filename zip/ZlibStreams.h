// ZlibStreams: the raw-deflate streams of method 8, over zlib (window bits -15: no zlib header and
// no Adler-32 trailer; default level, memory level 8). Internal to zip/: the archive reaches them
// through CompressionHandlers() and applications through AZip.h.
//
// Neither stream owns the archive stream it works on; that stream must outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/Streams.h"
#include "zip/AZip.h"

namespace azip {

// EDecompressionError: corrupt deflate data, or data that ends before the deflate stream does.
class EDecompressionError : public EZipException {
 public:
  explicit EDecompressionError(String message) : EZipException(std::move(message)) {}
};

// TFinishingStream: a compressing stream whose encoded data is completed by Finish(). Finish writes
// what is still buffered and reports a failure as an exception; it is idempotent. Destroying an
// unfinished stream finishes it but swallows any failure, so a writer that must know whether the
// data reached the archive calls FinishStream (below) before releasing the stream.
class TFinishingStream : public rtl::TStream {
 public:
  void Finish() override = 0;
};

// FinishStream: Finish() when `stream` is a TFinishingStream; nothing for other streams (the stored
// pass-through, or a registered method's own stream, which finishes when released).
void FinishStream(rtl::TStream& stream);

// TRawDeflateStream: compresses what is written to it into `target` from target's position on.
// Writes fail with the target's own error or EZipException "Error writing zip file" when the target
// accepts less; after a failure the stream refuses further writes with the same message. Reading
// fails with EReadError. Seek only reports the position (bytes taken in so far): any move fails with
// EStreamError, and so does GetSize, since the stream has no size of its own.
class TRawDeflateStream : public TFinishingStream {
 public:
  explicit TRawDeflateStream(rtl::TStream& target);
  ~TRawDeflateStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
  int64_t GetSize() override;
  void Finish() override;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// TRawInflateStream: the uncompressed bytes of the deflate data in `source` from its position on.
// Read fills the whole count while the deflate data lasts, returns fewer once it has ended and 0
// after that. Corrupt data and data that ends too soon fail with EDecompressionError. `sizeHint`,
// when above 0, is the expected length of the compressed data: it only sizes the reads from
// `source` (so a small entry does not pull in much of what follows it) and never bounds the data.
// Writing fails with EWriteError. Seek only reports the position (bytes given out so far): any move
// fails with EStreamError, and so does GetSize, since the size is known only at the end.
class TRawInflateStream : public rtl::TStream {
 public:
  explicit TRawInflateStream(rtl::TStream& source, int64_t sizeHint = 0);
  ~TRawInflateStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
  int64_t GetSize() override;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace azip
