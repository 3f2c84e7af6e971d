// The writing half of TZipFile: adding entries, the central directory and end record, comments,
// the encoding switch, and packing a folder.
//
// Each entry is written in one pass: its local header, then its data through the method's
// compressing stream, then the CRC-32 from a second read of the source, then the local header's
// fixed part again with the final sizes and CRC. No data descriptors are written. Entries copied
// from another archive or added already compressed go in as they are; AddEncoded lets its caller
// write the encoded data (the parallel deflater's blocks) between the two writes of the header.
//
// Writing in place (zmReadWrite) overwrites the old directory. What a write may overwrite is kept
// from the first write on, so that a failed Add or Close can put the stream back as it was.
#include <zlib.h>

#include <algorithm>

#include "rtl/Files.h"
#include "rtl/ReplacementFile.h"
#include "zip/AZip.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"
#include "zip/ZlibStreams.h"

namespace azip {

namespace {

using namespace zipformat;

// Without ZIP64 every size and offset is 32 bits and every count and length 16: what is beyond is
// refused rather than recorded with its numbers cut. A 32-bit field holding 0xFFFFFFFF marks a ZIP64
// field, so sizes and offsets stop one short of it.
constexpr int64_t kMaxSize32 = 0xFFFFFFFE;
constexpr size_t kMaxEntries = 0xFFFF;
constexpr size_t kMaxField = 0xFFFF;
constexpr uint32_t kDataDescriptorSignature = 0x08074B50;  // 50 4B 07 08, optional before a descriptor
constexpr int kDataDescriptorSize = 12;                     // CRC-32, compressed and uncompressed size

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

// A comment longer than its length field holds is cut before a character, never through one: in
// UTF-8 the cut moves back over continuation bytes (10xxxxxx) to where a character starts; code page
// 437 has one byte a character.
void CutToMaxComment(TBytes& bytes, bool utf8) {
  if (bytes.size() <= kMaxCommentLength) return;
  size_t length = kMaxCommentLength;
  if (utf8) {
    while (length > 0 && (bytes[length] & 0xC0) == 0x80) --length;
  }
  bytes.resize(length);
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

void RequireFieldsFit(const TZipHeader& local, const TZipHeader& central) {
  if (local.FileName.size() > kMaxField || central.FileName.size() > kMaxField)
    throw EZipException(zipmsg::kNameTooLong);
  if (local.ExtraField.size() > kMaxField || central.ExtraField.size() > kMaxField)
    throw EZipException(zipmsg::kExtraFieldTooLong);
  if (central.FileComment.size() > kMaxField) throw EZipException(zipmsg::kEntryCommentTooLong);
}

// The caller's headers made ready to write: versions at least 2.0, lengths from the arrays (the
// arrays win over the length fields). Returns the header to record: the central header when given,
// else the local header itself.
TZipHeader& PrepareHeaders(TZipHeader& local, PZipHeader centralHeader) {
  TZipHeader& central = centralHeader != nullptr ? *centralHeader : local;
  RequireFieldsFit(local, central);
  local.MadeByVersion = std::max(local.MadeByVersion, kMinimumVersion);
  local.RequiredVersion = std::max(local.RequiredVersion, kMinimumVersion);
  local.FileNameLength = LengthOf(local.FileName);
  local.ExtraFieldLength = LengthOf(local.ExtraField);
  if (centralHeader != nullptr) {
    central.FileNameLength = LengthOf(central.FileName);
    central.ExtraFieldLength = LengthOf(central.ExtraField);
  }
  central.FileCommentLength = LengthOf(central.FileComment);
  return central;
}

zipio::TFieldWriter LocalRecord(const TZipHeader& header) {
  zipio::TFieldWriter local;
  local.U32(kLocalHeaderSignature);
  zipio::WriteLocalFixed(local, header);
  PutField(local, header.FileName, header.FileNameLength);
  PutField(local, header.ExtraField, header.ExtraFieldLength);
  return local;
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

// CopyWithCrc32: copies `count` bytes from `data`'s position into `out` and gives their CRC-32,
// folded into `crc`. One pass, so that the CRC describes the very bytes written, also when the
// source changes meanwhile (a file rewritten while it is added). EReadError when the source runs dry.
uint32_t CopyWithCrc32(rtl::TStream& data, rtl::TStream& out, int64_t count, uint32_t crc) {
  TBytes buffer(static_cast<size_t>(std::min<int64_t>(count, kCopyChunk)));
  uLong value = crc;
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, kCopyChunk);
    data.ReadBuffer(buffer.data(), n);
    value = crc32(value, buffer.data(), static_cast<uInt>(n));
    out.WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return static_cast<uint32_t>(value);
}

uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The length of the data descriptor at the stream's position, after an entry's data: 16 bytes with
// its optional signature, 12 without; told apart by the CRC-32 the central header records.
int64_t DataDescriptorLength(rtl::TStream& stream, uint32_t crc) {
  uint8_t bytes[kSignatureSize + kDataDescriptorSize] = {};
  const int64_t got = stream.Read(bytes, sizeof bytes);
  if (got == static_cast<int64_t>(sizeof bytes) && zipio::GetU32(bytes) == kDataDescriptorSignature &&
      zipio::GetU32(bytes + kSignatureSize) == crc)
    return sizeof bytes;
  if (got < kDataDescriptorSize) throw EZipException(zipmsg::kErrorReading);
  return kDataDescriptorSize;
}

}  // namespace

// ---- what writing may overwrite, kept and put back ----

void TZipFile::RequireRoomForEntry() const {
  if (FFiles.size() >= kMaxEntries) throw EZipException(zipmsg::kTooManyEntries);
}

void TZipFile::KeepOldEnd() {
  if (FOldEndKept) return;
  FOldSize = FStream->Size();
  FOldEndAt = FStartFileData + FEndFileData;
  FOldEnd.clear();
  // A new archive has nothing of its own to keep: what lies past its start is the caller's to give.
  if (FMode == zmReadWrite && FOldEndAt < FOldSize) {
    FOldEnd.resize(static_cast<size_t>(FOldSize - FOldEndAt));
    FStream->SetPosition(FOldEndAt);
    ReadExact(*FStream, FOldEnd.data(), static_cast<int64_t>(FOldEnd.size()));
  }
  FOldEndKept = true;
}

// Past the end of data the stream holds its old bytes but for those a failed write overwrote: they
// are written back, and whatever the write appended is cut off.
void TZipFile::UndoFailedAdd(int64_t sizeBefore) noexcept {
  try {
    const int64_t from = FStartFileData + FEndFileData;
    const int64_t keptEnd = FOldEndAt + static_cast<int64_t>(FOldEnd.size());
    if (from >= FOldEndAt && from < keptEnd) {
      FStream->SetPosition(from);
      WriteExact(*FStream, FOldEnd.data() + (from - FOldEndAt), keptEnd - from);
    }
    if (FStream->Size() > sizeBefore) FStream->SetSize(sizeBefore);
  } catch (...) {
    // Best effort: the failure to report is the write's own; a stream that cannot be cut keeps the rest.
  }
}

bool TZipFile::IsOwnFile(const String& FileName) {
  rtl::TFileStream* own = FStream->AsFileStream();
  if (own == nullptr) return false;
  const auto identity = rtl::FileIdentity(FileName);
  return identity.has_value() && *identity == own->Identity();
}

// ---- adding ----

namespace {

// Adding: `action`; what it throws leaves with the archive's file name and the entry being added
// (the index it was to take, its name) noted, unless it has them already.
template <typename Action>
void Adding(const TZipFile& archive, const String& entryName, const Action& action) {
  const int index = archive.Mode() == zmClosed ? -1 : archive.FileCount();
  try {
    action();
  } catch (rtl::Exception& e) {
    if (e.ArchiveName().empty()) e.SetArchiveName(archive.ArchiveFileName());
    if (e.EntryIndex() < 0 && e.EntryName().empty()) e.SetEntry(index, entryName);
    throw;
  }
}

}  // namespace

void TZipFile::Add(const String& FileName, const String& EntryName, TZipCompression Method) {
  const String name = EntryName.empty() ? rtl::ExtractFileName(FileName) : EntryName;
  Adding(*this, name, [&] {
    CheckAdd(FMode, Method);
    // Read while it is written, the entry would come out neither old nor new. Asked before the file
    // is opened, so that Windows, where the archive holds its file unshared, refuses it alike.
    if (IsOwnFile(FileName)) throw EZipException(zipmsg::kAddsItself + FileName);
    rtl::TFileStream file(FileName, rtl::fmOpenRead | rtl::fmShareExclusive);
    TZipHeader header = NewEntryHeader(*this, name, Method, file.LastWriteDos());
    header.UncompressedSize = static_cast<uint32_t>(file.Size());
    Add(file, std::move(header));
  });
}

void TZipFile::Add(const TBytes& Data, const String& EntryName, TZipCompression Method) {
  rtl::TReadOnlyMemoryStream view(Data.data(), static_cast<int64_t>(Data.size()));
  Add(view, EntryName, Method);
}

void TZipFile::Add(rtl::TStream& Data, const String& EntryName, TZipCompression Method) {
  Adding(*this, EntryName, [&] {
    CheckAdd(FMode, Method);
    Add(Data, NewEntryHeader(*this, EntryName, Method, rtl::NowDos()));
  });
}

void TZipFile::Add(rtl::TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader) {
  // Without this a closed archive has no stream to write to, and one open for reading would have
  // its directory overwritten by an entry that no Close ever records.
  RequireWritable(FMode);
  RequireRoomForEntry();
  const int64_t srcStart = Data.Position();
  const int64_t sourceSize = std::max<int64_t>(Data.Size() - srcStart, 0);
  if (sourceSize > kMaxSize32) throw EZipException(zipmsg::kSizesTooLarge);
  TZipHeader& central = PrepareHeaders(LocalHeader, CentralHeader);
  LocalHeader.LocalHeaderOffset = static_cast<uint32_t>(FEndFileData);
  KeepOldEnd();
  const int64_t sizeBefore = FStream->Size();

  int64_t endOfEntry = 0;
  try {
    FStream->SetPosition(FStartFileData + FEndFileData);
    WriteRecord(*FStream, LocalRecord(LocalHeader));

    const int64_t dataStart = FStream->Position();
    LocalHeader.UncompressedSize = static_cast<uint32_t>(sourceSize);
    {
      const TStreamConstructor& makeCompressor =
          CompressionHandlers()[static_cast<TZipCompression>(LocalHeader.CompressionMethod & 0xFF)].Key;
      std::unique_ptr<rtl::TStream> compressor = makeCompressor(*FStream, *this, LocalHeader);
      LocalHeader.CRC32 = CopyWithCrc32(Data, *compressor, LocalHeader.UncompressedSize, LocalHeader.CRC32);
      // Finished here rather than by the release, which would swallow a failure to write the last bytes.
      FinishStream(*compressor);
    }
    // The directory goes where this entry ends: its offset, like the compressed size, must fit.
    if (FStream->Position() - FStartFileData > kMaxSize32) throw EZipException(zipmsg::kSizesTooLarge);
    LocalHeader.CompressedSize = static_cast<uint32_t>(FStream->Position() - dataStart);

    central.UncompressedSize = LocalHeader.UncompressedSize;
    central.CompressedSize = LocalHeader.CompressedSize;
    central.CRC32 = LocalHeader.CRC32;
    endOfEntry = FStream->Position() - FStartFileData;

    FStream->SetPosition(FStartFileData + LocalHeader.LocalHeaderOffset + kSignatureSize);
    zipio::TFieldWriter fixed;
    zipio::WriteLocalFixed(fixed, LocalHeader);
    // A plain write: as many bytes were written in full at this place moments ago.
    static_cast<void>(FStream->Write(fixed.Data().data(), static_cast<int64_t>(fixed.Data().size())));
  } catch (...) {
    UndoFailedAdd(sizeBefore);
    throw;
  }

  // The end of data moves only once the entry is whole, so a failure above leaves the archive as it
  // was and the next Add or Close writes over the partial entry.
  FEndFileData = endOfEntry;
  FFiles.push_back(central);
}

void TZipFile::AddEncoded(const String& EntryName, TZipCompression Method, uint32_t ModifiedDateTime,
                          const TEncodedDataWriter& WriteData) {
  Adding(*this, EntryName, [&] { AddEncodedUnnoted(EntryName, Method, ModifiedDateTime, WriteData); });
}

void TZipFile::AddEncodedUnnoted(const String& EntryName, TZipCompression Method, uint32_t ModifiedDateTime,
                                 const TEncodedDataWriter& WriteData) {
  CheckAdd(FMode, Method);
  RequireRoomForEntry();
  TZipHeader header = NewEntryHeader(*this, EntryName, Method, ModifiedDateTime);
  PrepareHeaders(header, nullptr);
  header.LocalHeaderOffset = static_cast<uint32_t>(FEndFileData);
  KeepOldEnd();
  const int64_t sizeBefore = FStream->Size();

  int64_t endOfEntry = 0;
  try {
    FStream->SetPosition(FStartFileData + FEndFileData);
    WriteRecord(*FStream, LocalRecord(header));
    const int64_t dataStart = FStream->Position();
    WriteData(*FStream, header);
    const int64_t dataEnd = FStream->Position();
    if (dataEnd < dataStart) throw EZipException(zipmsg::kErrorWriting);
    if (dataEnd - FStartFileData > kMaxSize32) throw EZipException(zipmsg::kSizesTooLarge);
    // Data written anew shorter leaves the first attempt's tail behind: cut it where it was ours.
    const int64_t keep = std::max(sizeBefore, dataEnd);
    if (FStream->Size() > keep) FStream->SetSize(keep);
    header.CompressedSize = static_cast<uint32_t>(dataEnd - dataStart);
    endOfEntry = dataEnd - FStartFileData;

    FStream->SetPosition(FStartFileData + header.LocalHeaderOffset + kSignatureSize);
    zipio::TFieldWriter fixed;
    zipio::WriteLocalFixed(fixed, header);
    WriteExact(*FStream, fixed.Data().data(), static_cast<int64_t>(fixed.Data().size()));
  } catch (...) {
    UndoFailedAdd(sizeBefore);
    throw;
  }
  FEndFileData = endOfEntry;
  FFiles.push_back(std::move(header));
}

// The shared end of AddCompressed and CopyEntry: `localRecord` at the end of data, then `count`
// bytes of `data` from its position, unchanged; `central` recorded at that offset.
void TZipFile::AppendRawEntry(const TBytes& localRecord, rtl::TStream& data, int64_t count, TZipHeader central) {
  RequireRoomForEntry();
  const int64_t offset = FEndFileData;
  const int64_t endOfEntry = offset + static_cast<int64_t>(localRecord.size()) + count;
  if (endOfEntry > kMaxSize32) throw EZipException(zipmsg::kSizesTooLarge);
  KeepOldEnd();
  const int64_t sizeBefore = FStream->Size();
  try {
    FStream->SetPosition(FStartFileData + offset);
    WriteExact(*FStream, localRecord.data(), static_cast<int64_t>(localRecord.size()));
    FStream->CopyFrom(data, count, kCopyChunk);
  } catch (...) {
    UndoFailedAdd(sizeBefore);
    throw;
  }
  central.LocalHeaderOffset = static_cast<uint32_t>(offset);
  FEndFileData = endOfEntry;
  FFiles.push_back(std::move(central));
}

void TZipFile::AddCompressed(rtl::TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader) {
  RequireWritable(FMode);
  TZipHeader& central = PrepareHeaders(LocalHeader, CentralHeader);
  central.UncompressedSize = LocalHeader.UncompressedSize;
  central.CompressedSize = LocalHeader.CompressedSize;
  central.CRC32 = LocalHeader.CRC32;
  AppendRawEntry(LocalRecord(LocalHeader).Data(), Data, LocalHeader.CompressedSize, central);
}

void TZipFile::CopyEntry(TZipFile& Source, int Index) {
  RequireWritable(FMode);
  if (Source.FMode != zmRead && Source.FMode != zmReadWrite) throw EZipException(zipmsg::kMustBeOpenForReading);
  // One stream cannot be read at one place and written at another in the same copy.
  if (Source.FStream == FStream) throw EZipException(zipmsg::kInvalidArgument);
  if (Index < 0 || static_cast<size_t>(Index) >= Source.FFiles.size()) throw EZipException(zipmsg::kFileNotFound);
  const TZipHeader& central = Source.FFiles[static_cast<size_t>(Index)];
  rtl::TStream& in = *Source.FStream;

  in.SetPosition(Source.FStartFileData + central.LocalHeaderOffset);
  TBytes local(kLocalHeaderSize);
  ReadExact(in, local.data(), kLocalHeaderSize);
  if (zipio::GetU32(local.data()) != kLocalHeaderSignature) throw EZipException(zipmsg::kInvalidLocalHeader);
  const uint16_t flag = U16At(local.data() + 6);
  const size_t variable = size_t{U16At(local.data() + 26)} + U16At(local.data() + 28);
  local.resize(kLocalHeaderSize + variable);
  ReadExact(in, local.data() + kLocalHeaderSize, static_cast<int64_t>(variable));

  int64_t count = central.CompressedSize;
  if ((flag & kFlagDataDescriptor) != 0) {
    const int64_t dataStart = in.Position();
    in.SetPosition(dataStart + count);
    count += DataDescriptorLength(in, central.CRC32);
    in.SetPosition(dataStart);
  }
  AppendRawEntry(local, in, count, central);
}

void TZipFile::CopyComment(const TZipFile& Source) {
  RequireWritable(FMode);
  FComment = Source.FComment;
}

// ---- the directory ----

void TZipFile::WriteDirectory() {
  struct TForgetOldEnd {
    TZipFile& archive;
    ~TForgetOldEnd() {
      archive.FOldEndKept = false;
      TBytes().swap(archive.FOldEnd);
    }
  } forget{*this};
  KeepOldEnd();
  try {
    WriteDirectoryRecords();
  } catch (...) {
    // The old directory and end record always fit at their old place. The entries added since the
    // archive was opened go with the directory that could not be written.
    if (FMode == zmReadWrite) {
      FEndFileData = FOldEndAt - FStartFileData;
      UndoFailedAdd(FOldSize);
    }
    throw;
  }
}

void TZipFile::WriteDirectoryRecords() {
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

  CutToMaxComment(FComment, FUTF8Support);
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

// ---- comments and the encoding switch ----

void TZipFile::SetComment(const String& Value) {
  FComment = EncodeName(*this, Value);
  RequireWritable(FMode);
  CutToMaxComment(FComment, FUTF8Support);
}

void TZipFile::SetFileComment(int Index, const String& Value) {
  RequireWritable(FMode);
  if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw rtl::EArgumentOutOfRangeException();
  TZipHeader header = FFiles[static_cast<size_t>(Index)];
  // An entry that declares UTF-8 has its comment read as UTF-8 whatever the archive setting.
  const bool utf8 = (header.Flag & kFlagUtf8) != 0 || FUTF8Support;
  header.FileComment = EncodeEntryText(*this, header, Value);
  CutToMaxComment(header.FileComment, utf8);
  header.FileCommentLength = LengthOf(header.FileComment);
  FFiles[static_cast<size_t>(Index)] = std::move(header);
}

void TZipFile::SetUTF8Support(bool Value) {
  if (Value == FUTF8Support) return;
  RequireWritable(FMode);
  if (!FFiles.empty()) throw EZipException(zipmsg::kMustBeEmpty);
  FUTF8Support = Value;
}

// ---- packing a folder ----

void TZipFile::ZipDirectoryContents(const String& ZipFileName, const String& Path, TZipCompression Method) {
  // Listed before the new file exists, so a missing Path fails before anything is made. The archive
  // this one replaces, when it lies under Path, is no content of its successor.
  const std::vector<String> files = rtl::ListFilesRecursive(Path);
  const auto replaced = rtl::FileIdentity(ZipFileName);
  rtl::TReplacementFile replacement(ZipFileName);
  {
    TZipFile archive;
    archive.Open(replacement.Stream(), zmWrite);
    const String prefix = rtl::IncludeTrailingPathDelimiter(Path);
    for (const String& file : files) {
      if (replaced.has_value() && rtl::FileIdentity(file) == replaced) continue;
      String name = file.substr(prefix.size());
      std::replace_if(name.begin(), name.end(), rtl::IsPathDelimiter, u'/');
      archive.Add(file, name, Method);
    }
    archive.Close();
  }
  replacement.Commit();
}

}  // namespace azip
