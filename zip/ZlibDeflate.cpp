// The raw-deflate compressing stream over zlib. Kept apart from the inflater so that a program that
// only reads archives links none of zlib's compressor.
#include "zip/ZlibShared.h"
#include "zip/ZlibStreams.h"

namespace azip {

using namespace zlibshared;

namespace {

constexpr int kMemoryLevel = 8;
constexpr size_t kDeflateOutput = 0x40000;  // 256 KiB of compressed data per write to the archive

}  // namespace

struct TRawDeflateStream::TState {
  explicit TState(rtl::TStream& target) : target(target), output(kDeflateOutput) {}
  rtl::TStream& target;
  z_stream z{};
  TBytes output;
  int64_t taken = 0;
  bool finished = false;
  bool failed = false;

  // Sends the compressed bytes gathered so far to the archive.
  void Drain() {
    const size_t ready = output.size() - z.avail_out;
    if (ready > 0) WriteExact(target, output.data(), static_cast<int64_t>(ready));
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
  }

  // Runs deflate over the pending input with `flush`, draining whenever the output is full, until
  // the input is used up (Z_NO_FLUSH) or the stream is complete (Z_FINISH).
  void Run(int flush) {
    failed = true;  // cleared only when the step completes: a throw below leaves it set
    for (;;) {
      const int result = deflate(&z, flush);
      if (result == Z_STREAM_ERROR) throw EZipException(zipmsg::kErrorWriting);
      if (z.avail_out == 0) {
        Drain();
        continue;
      }
      if (flush == Z_FINISH ? result == Z_STREAM_END : z.avail_in == 0) break;
    }
    if (flush == Z_FINISH) Drain();
    failed = false;
  }
};

TRawDeflateStream::TRawDeflateStream(rtl::TStream& target) : state_(std::make_unique<TState>(target)) {
  if (deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EZipException(zipmsg::kErrorWriting);
  }
  state_->z.next_out = state_->output.data();
  state_->z.avail_out = static_cast<uInt>(state_->output.size());
}

TRawDeflateStream::~TRawDeflateStream() {
  try {
    if (!state_->finished && !state_->failed) Finish();
  } catch (...) {
    // A destructor must not throw; writers that need the outcome call Finish first.
  }
  deflateEnd(&state_->z);
}

int64_t TRawDeflateStream::Read(void*, int64_t) { throw rtl::EReadError(); }

int64_t TRawDeflateStream::Write(const void* buffer, int64_t count) {
  TState& s = *state_;
  if (s.failed || s.finished) throw EZipException(zipmsg::kErrorWriting);
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    const uInt piece = Clamp(left);
    s.z.next_in = const_cast<Bytef*>(in);
    s.z.avail_in = piece;
    s.Run(Z_NO_FLUSH);
    in += piece;
    left -= piece;
  }
  s.taken += count;
  return count;
}

void TRawDeflateStream::Finish() {
  TState& s = *state_;
  if (s.finished) return;
  if (s.failed) throw EZipException(zipmsg::kErrorWriting);
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  s.Run(Z_FINISH);
  s.finished = true;
}

int64_t TRawDeflateStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  return ReportPosition(offset, origin, state_->taken);
}

int64_t TRawDeflateStream::GetSize() { throw rtl::EStreamError(kNoSize); }

}  // namespace azip
