// The raw-deflate streams over zlib.
#include "zip/ZlibStreams.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "rtl/Exceptions.h"
#include "zip/ZipFormat.h"

namespace {

constexpr int kRawWindowBits = -15;  // raw deflate: no zlib header or trailer, 32 KiB window
constexpr int kMemoryLevel = 8;
constexpr size_t kDeflateOutput = 0x40000;  // 256 KiB of compressed data per write to the archive
// Reads from the archive start small and grow, so a small entry reads little past its end and a
// large one soon reads in big pieces.
constexpr int64_t kInflateFirstRead = 0x4000;
constexpr int64_t kInflateMaxRead = 0x40000;

constexpr char16_t kNoSeek[] = u"A compression stream cannot seek";
constexpr char16_t kNoSize[] = u"A compression stream has no size";
constexpr char16_t kCorrupt[] = u"Invalid compressed data";
constexpr char16_t kTruncated[] = u"Compressed data ends before the end of the deflate stream";

// zlib counts in uInt; larger requests are served in pieces.
uInt Clamp(int64_t count) { return static_cast<uInt>(std::min<int64_t>(count, UINT_MAX)); }

int64_t ReportPosition(int64_t offset, rtl::TSeekOrigin origin, int64_t position) {
  if (offset == 0 && origin == rtl::TSeekOrigin::soCurrent) return position;
  if (origin == rtl::TSeekOrigin::soBeginning && offset == position) return position;
  throw rtl::EStreamError(kNoSeek);
}

}  // namespace

void FinishStream(rtl::TStream& stream) {
  if (auto* finishing = dynamic_cast<TFinishingStream*>(&stream)) finishing->Finish();
}

// ---- compressing ----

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

// ---- decompressing ----

struct TRawInflateStream::TState {
  TState(rtl::TStream& source, int64_t hint) : source(source), hintLeft(hint) {}
  rtl::TStream& source;
  z_stream z{};
  std::unique_ptr<uint8_t[]> input;
  int64_t inputCapacity = 0;
  int64_t nextRead = kInflateFirstRead;
  int64_t hintLeft;
  int64_t given = 0;
  bool ended = false;

  // Refills the input from the archive; the deflate data running out first is an error.
  void Refill() {
    int64_t want;
    if (hintLeft > 0) {
      want = std::min(hintLeft, kInflateMaxRead);
    } else {
      want = nextRead;
      nextRead = std::min(nextRead * 2, kInflateMaxRead);
    }
    if (want > inputCapacity) {
      input = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(want));
      inputCapacity = want;
    }
    const int64_t n = source.Read(input.get(), want);
    if (n <= 0) throw EDecompressionError(kTruncated);
    hintLeft -= n;
    z.next_in = input.get();
    z.avail_in = static_cast<uInt>(n);
  }
};

TRawInflateStream::TRawInflateStream(rtl::TStream& source, int64_t sizeHint)
    : state_(std::make_unique<TState>(source, sizeHint)) {
  if (inflateInit2(&state_->z, kRawWindowBits) != Z_OK) throw EDecompressionError(kCorrupt);
}

TRawInflateStream::~TRawInflateStream() { inflateEnd(&state_->z); }

int64_t TRawInflateStream::Read(void* buffer, int64_t count) {
  TState& s = *state_;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count && !s.ended) {
    if (s.z.avail_in == 0) s.Refill();
    const uInt room = Clamp(count - done);
    s.z.next_out = out + done;
    s.z.avail_out = room;
    const int result = inflate(&s.z, Z_NO_FLUSH);
    done += room - s.z.avail_out;
    if (result == Z_STREAM_END) {
      s.ended = true;
    } else if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR ||
               result == Z_STREAM_ERROR) {
      String message = kCorrupt;
      if (s.z.msg != nullptr) message += u" (" + rtl::FromUtf8(s.z.msg) + u")";
      throw EDecompressionError(std::move(message));
    }
    // Z_OK and Z_BUF_ERROR: more input or more room is needed; the loop provides whichever.
  }
  s.given += done;
  return done;
}

int64_t TRawInflateStream::Write(const void*, int64_t) { throw rtl::EWriteError(); }

int64_t TRawInflateStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  return ReportPosition(offset, origin, state_->given);
}

int64_t TRawInflateStream::GetSize() { throw rtl::EStreamError(kNoSize); }
