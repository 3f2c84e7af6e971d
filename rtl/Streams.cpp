// The stream base's all-or-nothing transfers and the two in-memory streams.
#include "rtl/Streams.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {
namespace {

// SeekTarget: the absolute position `offset` from `origin` names; a target before 0 fails.
int64_t SeekTarget(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position;
  if (origin == TSeekOrigin::soEnd) base = size;
  // Testing against the negated base rejects a bad offset before any sum is formed. With a base of
  // 10, an offset of -10 gives 0 and passes, while -11 throws. Callers assign position_ from the
  // result, so a throw leaves it as it was.
  if (offset < -base) detail::ThrowStreamError(msg::kSeekBeforeStart);
  return base + offset;
}

// Available: the bytes from `position` to `size`, at most `count`, never negative.
int64_t Available(int64_t position, int64_t size, int64_t count) {
  // A seek may leave the position beyond the end, so this test keeps the subtraction below
  // positive. With size 10 and count 5, position 8 gives 2 and position 12 gives 0.
  if (count <= 0 || position >= size) return 0;
  return std::min(count, size - position);
}

// MaxBytes: the longest byte array; positions past it (beyond 2 GiB on 32-bit) cannot be written.
int64_t MaxBytes(const TBytes& bytes) {
  return static_cast<int64_t>(std::min<uint64_t>(bytes.max_size(), static_cast<uint64_t>(INT64_MAX)));
}

}  // namespace

// Measures by seeking to the end and back, so it needs a stream that can seek from its end.
int64_t TStream::GetSize() {
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { detail::ThrowStreamError(msg::kSizeNotSupported); }

// This default moves the stream's own position to just after the bytes read.
int64_t TStream::ReadAt(int64_t position, void* buffer, int64_t count) {
  if (position < 0) return 0;
  SetPosition(position);
  return Read(buffer, count);
}

// Makes a single Read call and takes a short count as failure, without asking for the rest. Bytes
// already moved stay consumed when it throws. A count of zero or less does nothing.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) detail::ThrowReadError();
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) detail::ThrowWriteError();
}

void TStream::CopyFrom(TStream& source, int64_t count, int64_t chunk) {
  if (count <= 0) return;
  // A chunk of 0 would give an empty buffer and a loop that makes no progress.
  if (chunk <= 0) chunk = 0x100000;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, chunk)));
  while (count > 0) {
    // The last round takes only what remains: 2,500,000 bytes at the default chunk go as 1,048,576
    // twice, then 402,848.
    const int64_t n = std::min(count, static_cast<int64_t>(buffer.size()));
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
}

int64_t TReadOnlyMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t n = Available(position_, size_, count);
  if (n > 0) std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TReadOnlyMemoryStream::ReadAt(int64_t position, void* buffer, int64_t count) {
  if (position < 0) return 0;
  const int64_t n = Available(position, size_, count);
  if (n > 0) std::memcpy(buffer, data_ + position, static_cast<size_t>(n));
  return n;
}

int64_t TReadOnlyMemoryStream::Write(const void*, int64_t) { detail::ThrowWriteError(); }

int64_t TReadOnlyMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekTarget(offset, origin, position_, size_);
  return position_;
}

int64_t TBytesStream::Read(void* buffer, int64_t count) {
  const int64_t n = Available(position_, GetSize(), count);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TBytesStream::Write(const void* buffer, int64_t count) {
  // Subtracting from the limit avoids overflowing position_ + count. A position already past the
  // limit makes the difference negative, which refuses the write too. WriteBuffer turns the
  // returned 0 into an exception.
  if (count <= 0 || count > MaxBytes(bytes_) - position_) return 0;
  const int64_t end = position_ + count;
  if (end > GetSize()) {
    // Grow geometrically so that many small writes stay linear overall.
    if (static_cast<size_t>(end) > bytes_.capacity()) bytes_.reserve(std::max(static_cast<size_t>(end), bytes_.capacity() * 2));
    // The resize also zeroes a gap left by seeking past the end: with 4 bytes held and position
    // 10, writing 2 makes the size 12 and bytes 4 to 9 zero.
    bytes_.resize(static_cast<size_t>(end));
  }
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TBytesStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekTarget(offset, origin, position_, GetSize());
  return position_;
}

void TBytesStream::SetSize(int64_t size) {
  if (size < 0 || size > MaxBytes(bytes_)) detail::ThrowStreamError(msg::kSizeNotSupported);
  // position_ may now lie past the end; Read then returns 0.
  bytes_.resize(static_cast<size_t>(size));
}

String ReadTextUtf8(TStream& stream) {
  // Read until the stream runs dry rather than trusting its size: decoding streams have none.
  TBytes bytes;
  constexpr size_t kChunk = 0x10000;
  for (;;) {
    const size_t used = bytes.size();
    bytes.resize(used + kChunk);
    const int64_t n = stream.Read(bytes.data() + used, kChunk);
    // Trims the unused part of the chunk; a negative result counts as nothing read.
    bytes.resize(used + static_cast<size_t>(std::max<int64_t>(n, 0)));
    if (n <= 0) break;
  }
  // Decoding waits for all the bytes, so a character split between two reads is whole here.
  return Utf8Decode(bytes);
}

}  // namespace azip::rtl
