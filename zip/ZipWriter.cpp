// The writing half of TZipFile: adding entries, the central directory and end record, comments,
// the encoding switch, and packing a folder.
//
// Each entry is written in one pass: its local header, then its data through the method's
// compressing stream, then the CRC-32 from a second read of the source, then the local header's
// fixed part again with the final sizes and CRC. No data descriptors are written.
#include <zlib.h>

#include <algorithm>

#include "rtl/Files.h"
#include "zip/AZip.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"
#include "zip/ZlibStreams.h"

namespace {

using namespace zipformat;

// Without ZIP64 every size and offset is 32 bits: an entry or archive beyond that is refused rather
// than recorded with its numbers cut.
constexpr int64_t kMaxSize32 = 0xFFFFFFFF;
constexpr char16_t kTooLarge[] = u"Zip file too large: sizes and offsets must stay below 4 GiB";

// Exactly `count` bytes of `field`: a field shorter than its length field is padded with zeros so a
// record always has the size its lengths say.
void PutField(zipio::TFieldWriter& out, const TBytes& field, size_t count) {
  TBytes exact(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(std::min(count, field.size())));
  exact.resize(count, 0);
  out.Bytes(exact);
}

void WriteRecord(rtl::TStream& stream, const zipio::TFieldWriter& record) {
  WriteExact(stream, record.Data().data(), static_cast<int64_t>(record.Data().size()));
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
  if (!CompressionHandlers().ContainsKey(method)) throw EZipException(MethodNotRegisteredMessage(method));
}

// A header of zeros and empty arrays for a named entry: its method, its time, and its name in the
// archive encoding (bit 11 set, and the NTFS host named, while that is UTF-8).
TZipHeader NewEntryHeader(const TZipFile& archive, const String& name, TZipCompression method,
                          uint32_t modified) {
  TZipHeader header;
  header.CompressionMethod = method;
  header.ModifiedDateTime = modified;
  if (archive.UTF8Support()) {
    header.Flag |= kFlagUtf8;
    header.MadeByVersion = kHostNtfs | kMinimumVersion;
  }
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
  // Without this a closed archive has no stream to write to, and one open for reading would have
  // its directory overwritten by an entry that no Close ever records.
  RequireWritable(FMode);
  const int64_t srcStart = Data.Position();
  const int64_t sourceSize = std::max<int64_t>(Data.Size() - srcStart, 0);
  if (sourceSize > kMaxSize32) throw EZipException(kTooLarge);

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

  zipio::TFieldWriter local;
  local.U32(kLocalHeaderSignature);
  zipio::WriteLocalFixed(local, LocalHeader);
  PutField(local, LocalHeader.FileName, LocalHeader.FileNameLength);
  PutField(local, LocalHeader.ExtraField, LocalHeader.ExtraFieldLength);
  WriteRecord(*FStream, local);

  const int64_t dataStart = FStream->Position();
  LocalHeader.UncompressedSize = static_cast<uint32_t>(sourceSize);
  {
    const TStreamConstructor& makeCompressor =
        CompressionHandlers()[static_cast<TZipCompression>(LocalHeader.CompressionMethod & 0xFF)].Key;
    std::unique_ptr<rtl::TStream> compressor = makeCompressor(*FStream, *this, LocalHeader);
    if (LocalHeader.UncompressedSize > 0) compressor->CopyFrom(Data, LocalHeader.UncompressedSize, kCopyChunk);
    // Finished here rather than by the release, which would swallow a failure to write the last bytes.
    FinishStream(*compressor);
  }
  // The directory goes where this entry ends: its offset, like the compressed size, must fit.
  if (FStream->Position() - FStartFileData > kMaxSize32) throw EZipException(kTooLarge);
  LocalHeader.CompressedSize = static_cast<uint32_t>(FStream->Position() - dataStart);

  Data.SetPosition(srcStart);
  LocalHeader.CRC32 = FoldCrc32(Data, LocalHeader.UncompressedSize, LocalHeader.CRC32);

  central.UncompressedSize = LocalHeader.UncompressedSize;
  central.CompressedSize = LocalHeader.CompressedSize;
  central.CRC32 = LocalHeader.CRC32;
  const int64_t endOfEntry = FStream->Position() - FStartFileData;

  FStream->SetPosition(FStartFileData + LocalHeader.LocalHeaderOffset + kSignatureSize);
  zipio::TFieldWriter fixed;
  zipio::WriteLocalFixed(fixed, LocalHeader);
  // A plain write: as many bytes were written in full at this place moments ago.
  static_cast<void>(FStream->Write(fixed.Data().data(), static_cast<int64_t>(fixed.Data().size())));

  // The end of data moves only once the entry is whole, so a failure above leaves the archive as it
  // was and the next Add or Close writes over the partial entry.
  FEndFileData = endOfEntry;
  FFiles.push_back(central);
}

void TZipFile::WriteDirectory() {
  const int64_t directoryStart = FStartFileData + FEndFileData;
  FStream->SetPosition(directoryStart);
  for (const TZipHeader& header : FFiles) {
    zipio::TFieldWriter record;
    record.U32(kCentralHeaderSignature);
    zipio::WriteCentralFixed(record, header);
    PutField(record, header.FileName, header.FileNameLength);
    PutField(record, header.ExtraField, header.ExtraFieldLength);
    PutField(record, header.FileComment, header.FileCommentLength);
    WriteRecord(*FStream, record);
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

  zipio::TFieldWriter record;
  record.U32(kEndRecordSignature);
  zipio::WriteDirectoryEnd(record, end);
  PutField(record, FComment, end.CommentLength);
  WriteRecord(*FStream, record);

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
  header.FileComment = EncodeEntryText(*this, header, Value);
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
