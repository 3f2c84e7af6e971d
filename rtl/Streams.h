// Streams: the byte-stream abstraction every archive operation reads and writes through.
//
// Positions and sizes are 64-bit. `Read` and `Write` transfer at most the count asked and return what
// they did (fewer at the end of data); `ReadBuffer`, `WriteBuffer` and `CopyFrom` transfer all or throw.
// A stream handed to another object is borrowed unless the receiver's contract says it takes it.
#pragma once

#include <cstdint>
#include <memory>

#include "Text.h"

namespace azip::rtl {

// TFileIdentity: tells one file from another whatever name reaches it (links, "..", a hard link,
// another letter case on Windows): natively the device and inode numbers, on Windows the volume
// serial number and the file index. TFileStream::Identity gives an open file's, rtl::FileIdentity
// (rtl/Files.h) a named one's.
struct TFileIdentity {
  uint64_t Volume = 0;
  uint64_t File = 0;
  friend bool operator==(const TFileIdentity& a, const TFileIdentity& b) { return a.Volume == b.Volume && a.File == b.File; }
  friend bool operator!=(const TFileIdentity& a, const TFileIdentity& b) { return !(a == b); }
};
class TFileStream;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class AZIP_API TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Read: up to `count` bytes into `buffer`; returns the bytes read, 0 at the end of data.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Write: up to `count` bytes; returns the bytes written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Seek: returns the new position. A target before 0 fails with EStreamError "Cannot seek before
  // the start of the stream" and leaves the position unchanged; a target past the end is allowed
  // (reads there return 0, a write there fills the gap with zeros).
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // ReadAt: up to `count` bytes from `position` on, what Seek to it and Read would give. Where the
  // stream's own position is left afterwards is the stream's: file and memory streams read in place
  // and leave it (one system call, no seek), others seek. A `position` before 0 reads nothing.
  virtual int64_t ReadAt(int64_t position, void* buffer, int64_t count);
  virtual int64_t GetSize();
  // SetSize: cuts or extends the stream, leaving the position where it was; streams that cannot
  // fail with EStreamError "The stream's size cannot be changed".
  virtual void SetSize(int64_t size);
  // Finish: completes what the stream still holds back of its data (a compressor's last block),
  // failing as a write does; nothing to do for other streams.
  virtual void Finish() {}
  // AsFileStream: this stream as a TFileStream, or nullptr for any other kind.
  virtual TFileStream* AsFileStream() { return nullptr; }

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  int64_t Size() { return GetSize(); }

  // ReadBuffer / WriteBuffer: exactly `count` bytes or EReadError / EWriteError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // CopyFrom: copies exactly `count` bytes from `source`'s position into this stream, in chunks of
  // up to `chunk` bytes; a short read fails with EReadError, a short write with EWriteError.
  void CopyFrom(TStream& source, int64_t count, int64_t chunk = 0x100000);
};

// File opening modes and share modes, combined with `|` as one value.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,     // create or replace, then read and write
  fmCreateNew = 0xFE00,  // create a file that must not exist yet (EFCreateError when it does), read and write
  // fmTemporary, with fmCreateNew: a file being written to replace another. POSIX creates it with
  // mode 0600 whatever the umask; Windows lets others delete it while it is open (an interrupt
  // handler removes it so).
  fmTemporary = 0x0004,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyNone = 0x0040,
  // fmShareDelete: Windows lets others delete or rename the file while it is open (an interrupt
  // handler removes a file being extracted so); no effect elsewhere.
  fmShareDelete = 0x0080,
};

// TFileStream: a file opened by name; owns its handle. Opening fails with EFOpenError, creating with
// EFCreateError, both naming the file and giving the system's reason; a folder is refused alike.
// Share modes are enforced on Windows (exclusive or none given: no sharing; fmShareDenyWrite:
// others may read; fmShareDenyNone: others may read and write); elsewhere they have no effect.
// No buffering of its own: a Read or Write is one system call, repeated only when the system moves
// less than asked before the end of data.
class AZIP_API TFileStream : public TStream {
 public:
  TFileStream(const String& fileName, uint16_t mode);
  ~TFileStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t position, void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t size) override;
  TFileStream* AsFileStream() override { return this; }
  // Flush: asks the system to put everything written so far on the disk (fsync, FlushFileBuffers);
  // fails with EWriteError naming the file and the system's reason.
  void Flush();
  const String& FileName() const { return fileName_; }
  // SystemHandle: the system's handle of the open file (a file descriptor, a HANDLE); the stream owns it.
  intptr_t SystemHandle() const { return handle_; }
  // Identity: the open file's TFileIdentity; EStreamError when the system gives none.
  TFileIdentity Identity();
  // LastWriteDos: the file's last-write time, local, in MS-DOS form (see NowDos in rtl/Files.h).
  uint32_t LastWriteDos();

 private:
  String fileName_;
  intptr_t handle_;
};

// TReadOnlyMemoryStream: reads bytes owned by someone else (a resource's bytes); they must outlive
// the stream. Writing fails with EWriteError "Stream write error".
class AZIP_API TReadOnlyMemoryStream : public TStream {
 public:
  TReadOnlyMemoryStream(const void* data, int64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t position, void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  const uint8_t* Memory() const { return data_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;
};

// TBytesStream: a growable byte array it owns; writing past the end grows it. A write or size
// beyond what a byte array can hold (2 GiB on 32-bit) moves nothing: Write returns 0, SetSize fails.
class AZIP_API TBytesStream : public TStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes bytes) : bytes_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override;
  const TBytes& Bytes() const { return bytes_; }
  TBytes& Bytes() { return bytes_; }

 private:
  TBytes bytes_;
  int64_t position_ = 0;
};

// ReadTextUtf8: the rest of the stream, decoded as strict UTF-8 (EEncodingError on bad input).
AZIP_API String ReadTextUtf8(TStream& stream);

}  // namespace azip::rtl
