// The raw-inflate stream over zlib, and finishing compressing streams.
#include "zip/ZlibStreams.h"

#include "zip/ZlibShared.h"

namespace azip {

using namespace zlibshared;

namespace {

// Reads from the archive start small and grow, so a small entry reads little past its end and a
// large one soon reads in big pieces.
constexpr int64_t kInflateFirstRead = 0x4000;
constexpr int64_t kInflateMaxRead = 0x40000;

constexpr char16_t kCorrupt[] = u"Invalid compressed data";
constexpr char16_t kTruncated[] = u"Compressed data ends before the end of the deflate stream";

// ThrowDecompressionError: EDecompressionError with `message`, and zlib's own words when it has any.
[[noreturn]] void ThrowDecompressionError(const char16_t* message, const char* zlibMessage = nullptr) {
  String text = message;
  if (zlibMessage != nullptr) text += u" (" + rtl::FromUtf8(zlibMessage) + u")";
  throw EDecompressionError(std::move(text));
}

}  // namespace

void FinishStream(rtl::TStream& stream) { stream.Finish(); }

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
    if (n <= 0) ThrowDecompressionError(kTruncated);
    hintLeft -= n;
    z.next_in = input.get();
    z.avail_in = static_cast<uInt>(n);
  }
};

TRawInflateStream::TRawInflateStream(rtl::TStream& source, int64_t sizeHint)
    : state_(std::make_unique<TState>(source, sizeHint)) {
  if (inflateInit2(&state_->z, kRawWindowBits) != Z_OK) ThrowDecompressionError(kCorrupt);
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
      ThrowDecompressionError(kCorrupt, s.z.msg);
    }
    // Z_OK and Z_BUF_ERROR: more input or more room is needed; the loop provides whichever.
  }
  s.given += done;
  return done;
}

int64_t TRawInflateStream::Write(const void*, int64_t) { ziperrors::ThrowWriteError(); }

int64_t TRawInflateStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  return ReportPosition(offset, origin, state_->given);
}

int64_t TRawInflateStream::GetSize() { ziperrors::ThrowStreamError(kNoSize); }

}  // namespace azip
