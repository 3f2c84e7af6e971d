// The writing half of TZipFile: adding entries, the central directory and end record, comments,
// the encoding switch, and packing a folder.
//
// Each entry is written in one pass: its local header, then its data through the method's
// compressing stream, then the CRC-32 from a second read of the source, then the local header's
// fixed part again with the final sizes and CRC. No data descriptors are written.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "rtl/Files.h"
#include "zip/AZip.h"
#include "zip/ZipFormat.h"

namespace {

using namespace zipformat;

// Little-endian record builder: the fixed parts of the records are assembled here and written in
// one call, so a short write is caught as a whole.
class TRecordWriter {
 public:
  void U16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value));
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
  }
  void U32(uint32_t value) {
    U16(static_cast<uint16_t>(value));
    U16(static_cast<uint16_t>(value >> 16));
  }
  // Exactly `count` bytes of `field`; a field shorter than its length field is padded with zeros so
  // the record stays the size its lengths say.
  void Field(const TBytes& field, size_t count) {
    const size_t taken = std::min(count, field.size());
    bytes_.insert(bytes_.end(), field.begin(), field.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes_.resize(bytes_.size() + (count - taken), 0);
  }
  const TBytes& Bytes() const { return bytes_; }
  int64_t Size() const { return static_cast<int64_t>(bytes_.size()); }

 private:
  TBytes bytes_;
};

// The local header's fields after the signature: written first, then rewritten with the final sizes.
void PutLocalFixedPart(TRecordWriter& out, const TZipHeader& header) {
  out.U16(header.RequiredVersion);
  out.U16(header.Flag);
  out.U16(header.CompressionMethod);
  out.U32(header.ModifiedDateTime);
  out.U32(header.CRC32);
  out.U32(header.CompressedSize);
  out.U32(header.UncompressedSize);
  out.U16(header.FileNameLength);
  out.U16(header.ExtraFieldLength);
}

void PutCentralHeader(TRecordWriter& out, const TZipHeader& header) {
  out.U32(kCentralHeaderSignature);
  out.U16(header.MadeByVersion);
  out.U16(header.RequiredVersion);
  out.U16(header.Flag);
  out.U16(header.CompressionMethod);
  out.U32(header.ModifiedDateTime);
  out.U32(header.CRC32);
  out.U32(header.CompressedSize);
  out.U32(header.UncompressedSize);
  out.U16(header.FileNameLength);
  out.U16(header.ExtraFieldLength);
  out.U16(header.FileCommentLength);
  out.U16(header.DiskNumberStart);
  out.U16(header.InternalAttributes);
  out.U32(header.ExternalAttributes);
  out.U32(header.LocalHeaderOffset);
  out.Field(header.FileName, header.FileNameLength);
  out.Field(header.ExtraField, header.ExtraFieldLength);
  out.Field(header.FileComment, header.FileCommentLength);
}

uint16_t LengthOf(const TBytes& bytes) { return static_cast<uint16_t>(bytes.size()); }

void CutToMaxComment(TBytes& bytes) {
  if (bytes.size() > kMaxCommentLength) bytes.resize(kMaxCommentLength);
}

bool IsWritable(TZipMode mode) { return mode == zmReadWrite || mode == zmWrite; }

void RequireWritable(TZipMode mode) {
  if (!IsWritable(mode)) throw EZipException(zipmsg::kMustBeOpenForWriting);
}

// The checks every named Add makes before it touches anything.
void CheckAdd(TZipMode mode, TZipCompression method) {
  RequireWritable(mode);
  if (!CompressionHandlers().ContainsKey(method)) {
    String message = zipmsg::kMethodNotRegistered;
    message.replace(message.find(u"%s"), 2, CompressionName(method));
    throw EZipException(std::move(message));
  }
}

// A header of zeros and empty arrays for a named entry: its method, its time, and its name in the
// archive encoding (bit 11 set while that is UTF-8).
TZipHeader NewEntryHeader(const TZipFile& archive, const String& name, TZipCompression method,
                          uint32_t modified) {
  TZipHeader header;
  header.CompressionMethod = method;
  header.ModifiedDateTime = modified;
  if (archive.UTF8Support()) header.Flag |= kFlagUtf8;
  header.FileName = EncodeName(archive, name);
  header.FileNameLength = LengthOf(header.FileName);
  header.ExtraFieldLength = 0;
  return header;
}

// CRC-32 of `count` bytes of `data` from its position, folded into `crc`. Stops early only when the
// source runs dry, which a stream that shrank under us would do.
uint32_t FoldCrc32(rtl::TStream& data, int64_t count, uint32_t crc) {
  TBytes buffer(static_cast<size_t>(std::min<int64_t>(count, kCrcChunk)));
  uLong value = crc;
  while (count > 0) {
    const int64_t got = data.Read(buffer.data(), std::min<int64_t>(count, kCrcChunk));
    if (got <= 0) break;
    value = crc32(value, buffer.data(), static_cast<uInt>(got));
    count -= got;
  }
  return static_cast<uint32_t>(value);
}

// Releasing the compressing stream finishes the encoded data.
void FinishCompressing(std::unique_ptr<rtl::TStream>& compressor) { compressor.reset(); }

}  // namespace

void TZipFile::Add(const String& FileName, const String& EntryName, TZipCompression Method) {
  CheckAdd(FMode, Method);
  rtl::TFileStream file(FileName, rtl::fmOpenRead | rtl::fmShareExclusive);
  const String name = EntryName.empty() ? rtl::ExtractFileName(FileName) : EntryName;
  TZipHeader header = NewEntryHeader(*this, name, Method, file.LastWriteDos());
  header.UncompressedSize = static_cast<uint32_t>(file.Size());
  Add(file, std::move(header));
}

void TZipFile::Add(const TBytes& Data, const String& EntryName, TZipCompression Method) {
  CheckAdd(FMode, Method);
  rtl::TReadOnlyMemoryStream view(Data.data(), static_cast<int64_t>(Data.size()));
  Add(view, EntryName, Method);
}

void TZipFile::Add(rtl::TStream& Data, const String& EntryName, TZipCompression Method) {
  CheckAdd(FMode, Method);
  Add(Data, NewEntryHeader(*this, EntryName, Method, rtl::NowDos()));
}

void TZipFile::Add(rtl::TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader) {
  FStream->SetPosition(FStartFileData + FEndFileData);
  LocalHeader.LocalHeaderOffset = static_cast<uint32_t>(FEndFileData);
  LocalHeader.MadeByVersion = std::max(LocalHeader.MadeByVersion, kMinimumVersion);
  LocalHeader.RequiredVersion = std::max(LocalHeader.RequiredVersion, kMinimumVersion);
  LocalHeader.FileNameLength = LengthOf(LocalHeader.FileName);
  LocalHeader.ExtraFieldLength = LengthOf(LocalHeader.ExtraField);
  TZipHeader& central = CentralHeader != nullptr ? *CentralHeader : LocalHeader;
  if (CentralHeader != nullptr) {
    central.FileNameLength = LengthOf(central.FileName);
    central.ExtraFieldLength = LengthOf(central.ExtraField);
  }
  central.FileCommentLength = LengthOf(central.FileComment);

  TRecordWriter local;
  local.U32(kLocalHeaderSignature);
  PutLocalFixedPart(local, LocalHeader);
  local.Field(LocalHeader.FileName, LocalHeader.FileNameLength);
  local.Field(LocalHeader.ExtraField, LocalHeader.ExtraFieldLength);
  WriteExact(*FStream, local.Bytes().data(), local.Size());

  const int64_t dataStart = FStream->Position();
  const int64_t srcStart = Data.Position();
  const int64_t sourceSize = std::max<int64_t>(Data.Size() - srcStart, 0);
  LocalHeader.UncompressedSize = static_cast<uint32_t>(sourceSize);
  {
    const TStreamConstructor& makeCompressor =
        CompressionHandlers()[static_cast<TZipCompression>(LocalHeader.CompressionMethod & 0xFF)].Key;
    std::unique_ptr<rtl::TStream> compressor = makeCompressor(*FStream, *this, LocalHeader);
    if (LocalHeader.UncompressedSize > 0) compressor->CopyFrom(Data, LocalHeader.UncompressedSize, kCopyChunk);
    FinishCompressing(compressor);
  }
  LocalHeader.CompressedSize = static_cast<uint32_t>(FStream->Position() - dataStart);

  Data.SetPosition(srcStart);
  LocalHeader.CRC32 = FoldCrc32(Data, LocalHeader.UncompressedSize, LocalHeader.CRC32);

  central.UncompressedSize = LocalHeader.UncompressedSize;
  central.CompressedSize = LocalHeader.CompressedSize;
  central.CRC32 = LocalHeader.CRC32;
  const int64_t endOfEntry = FStream->Position() - FStartFileData;

  FStream->SetPosition(FStartFileData + LocalHeader.LocalHeaderOffset + kSignatureSize);
  TRecordWriter fixed;
  PutLocalFixedPart(fixed, LocalHeader);
  // A plain write: the same bytes were written in full moments ago at this place.
  static_cast<void>(FStream->Write(fixed.Bytes().data(), fixed.Size()));

  // The end of data moves only once the entry is whole, so a failure above leaves the archive as it
  // was and the next Add or Close writes over the partial entry.
  FEndFileData = endOfEntry;
  FFiles.push_back(central);
}

void TZipFile::WriteDirectory() {
  const int64_t directoryStart = FStartFileData + FEndFileData;
  FStream->SetPosition(directoryStart);
  for (const TZipHeader& header : FFiles) {
    TRecordWriter record;
    PutCentralHeader(record, header);
    WriteExact(*FStream, record.Bytes().data(), record.Size());
  }

  CutToMaxComment(FComment);
  TZipDirectoryEnd end;
  end.DiskNumber = 0;
  end.DirectoryDisk = 0;
  end.DiskEntries = static_cast<uint16_t>(FFiles.size());
  end.TotalEntries = end.DiskEntries;
  end.DirectorySize = static_cast<uint32_t>(FStream->Position() - directoryStart);
  end.DirectoryOffset = static_cast<uint32_t>(FEndFileData);
  end.CommentLength = LengthOf(FComment);

  TRecordWriter record;
  record.U32(kEndRecordSignature);
  record.U16(end.DiskNumber);
  record.U16(end.DirectoryDisk);
  record.U16(end.DiskEntries);
  record.U16(end.TotalEntries);
  record.U32(end.DirectorySize);
  record.U32(end.DirectoryOffset);
  record.U16(end.CommentLength);
  record.Field(FComment, end.CommentLength);
  WriteExact(*FStream, record.Bytes().data(), record.Size());

  // Stale bytes after a shorter directory may hold the old end record, which a reader would find
  // first. A file we opened ourselves is ours to cut; a caller's stream may go on with its own data.
  if (FFileStream) {
    const int64_t archiveEnd = FStream->Position();
    if (archiveEnd < FStream->Size()) FStream->SetSize(archiveEnd);
  }
}

void TZipFile::SetComment(const String& Value) {
  FComment = EncodeName(*this, Value);
  RequireWritable(FMode);
  CutToMaxComment(FComment);
}

void TZipFile::SetFileComment(int Index, const String& Value) {
  RequireWritable(FMode);
  if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw rtl::EArgumentOutOfRangeException();
  TZipHeader header = FFiles[static_cast<size_t>(Index)];
  header.FileComment = EncodeName(*this, Value);
  CutToMaxComment(header.FileComment);
  header.FileCommentLength = LengthOf(header.FileComment);
  FFiles[static_cast<size_t>(Index)] = std::move(header);
}

void TZipFile::SetUTF8Support(bool Value) {
  if (Value == FUTF8Support) return;
  RequireWritable(FMode);
  if (!FFiles.empty()) throw EZipException(zipmsg::kMustBeEmpty);
  FUTF8Support = Value;
}

void TZipFile::ZipDirectoryContents(const String& ZipFileName, const String& Path, TZipCompression Method) {
  TZipFile archive;
  archive.Open(ZipFileName, zmWrite);
  // The destructor closes the archive on a failure below, leaving what was added so far.
  const String prefix = rtl::IncludeTrailingPathDelimiter(Path);
  for (const String& file : rtl::ListFilesRecursive(Path)) {
    String name = file.substr(prefix.size());
    std::replace_if(name.begin(), name.end(), rtl::IsPathDelimiter, u'/');
    archive.Add(file, name, Method);
  }
  archive.Close();
}
